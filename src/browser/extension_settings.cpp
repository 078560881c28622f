#include "browser/extension_settings.h"

#include <simdjson.h>

namespace quillaven {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;
using simdjson::dom::parser;

// The value of the last member named `key`, or nullopt (also when `value` is no
// object). simdjson keeps every occurrence of a repeated key and its lookups
// find the first; Chrome's reader lets the last one replace the others.
std::optional<element> last_member(element value, std::string_view key) {
  object members;
  if (value.get(members)) return std::nullopt;
  std::optional<element> found;
  for (const auto& member : members) {
    if (member.key == key) found = member.value;
  }
  return found;
}

std::string text_of(const std::optional<element>& value) {
  std::string_view text;
  if (!value || value->get(text)) return {};
  return std::string(text);
}

ExtensionSetting read_setting(element value) {
  ExtensionSetting setting;
  setting.path = text_of(last_member(value, "path"));
  if (const auto manifest = last_member(value, "manifest"); manifest && manifest->is_object()) {
    setting.has_manifest = true;
    setting.name = text_of(last_member(*manifest, "name"));
    setting.description = text_of(last_member(*manifest, "description"));
  }
  return setting;
}

}  // namespace

std::optional<ExtensionSettings> read_extension_settings(std::string_view text) {
  // A parser of its own each time: its buffers (some 3 bytes per byte of the
  // text) go back when it does. Files are read again only when they change
  // (extension_discovery.h), so a parser kept between reads would hold that
  // memory at rest for a few milliseconds saved now and then.
  parser reader;
  element root;
  // Copies the text into the parser's own padded buffer, which simdjson's
  // wide reads need.
  if (reader.parse(text.data(), text.size()).get(root)) return std::nullopt;
  ExtensionSettings out;
  const auto extensions = last_member(root, "extensions");
  const auto settings = extensions ? last_member(*extensions, "settings") : std::nullopt;
  object members;
  if (!settings || settings->get(members)) return out;
  for (const auto& member : members) out[std::string(member.key)] = read_setting(member.value);
  return out;
}

}  // namespace quillaven
