#include "browser/extension_settings.h"

#include <atomic>
#include <memory>

#include <simdjson.h>

namespace quillaven {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;
using simdjson::dom::parser;

// A parser keeps its buffers from one document to the next, and filling fresh
// ones costs more than the parse itself (page faults: some 3 ms per MB here).
// Every lookup runs on a thread of its own (the window starts one per native
// command), so one spare parser is handed from call to call: a call takes it,
// or makes its own when another call holds it, and never waits. A parser is
// only ever in the hands of one thread.
std::atomic<parser*> spare_parser{nullptr};

// A kept parser holds some 3 bytes of memory per byte of the largest text it
// has read; one grown for an unusually large file is given back instead.
constexpr std::size_t kKeptCapacity = std::size_t{4} << 20;

struct BorrowedParser {
  std::unique_ptr<parser> held{spare_parser.exchange(nullptr)};
  BorrowedParser() {
    if (!held) held = std::make_unique<parser>();
  }
  ~BorrowedParser() {
    if (held->capacity() <= kKeptCapacity) delete spare_parser.exchange(held.release());
  }
  BorrowedParser(const BorrowedParser&) = delete;
  BorrowedParser& operator=(const BorrowedParser&) = delete;
};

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
  BorrowedParser borrowed;
  element root;
  // Copies the text into the parser's own padded buffer, which simdjson's
  // wide reads need.
  if (borrowed.held->parse(text.data(), text.size()).get(root)) return std::nullopt;
  ExtensionSettings out;
  const auto extensions = last_member(root, "extensions");
  const auto settings = extensions ? last_member(*extensions, "settings") : std::nullopt;
  object members;
  if (!settings || settings->get(members)) return out;
  for (const auto& member : members) out[std::string(member.key)] = read_setting(member.value);
  return out;
}

}  // namespace quillaven
