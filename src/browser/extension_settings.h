// Reading the extension settings out of a Chrome preference file.
//
// Chrome's preference files are large (often 0.5-2 MB) and are read again
// whenever Chrome rewrites them, so they are read with simdjson: it checks the
// whole document (grammar and UTF-8) at some GB/s, where a general DOM reader
// takes tens of milliseconds. A file caught half-written by Chrome fails the
// check like any other malformed JSON.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillaven {

// What one member of "/extensions/settings" says about its extension. Texts are
// empty where the member is missing or not a string (and all of them are empty
// when the setting itself is not an object).
struct ExtensionSetting {
  std::string path;             // `path`
  bool has_manifest = false;    // `manifest` is an object
  std::string name;             // `manifest` -> `name`
  std::string description;      // `manifest` -> `description`
  bool operator==(const ExtensionSetting&) const = default;
};

// Keyed by member name; std::map gives ascending byte order of the keys.
using ExtensionSettings = std::map<std::string, ExtensionSetting>;

// nullopt when the text is not exactly one JSON document (RFC 8259: UTF-8, only
// white space around it) or nests deeper than 1024 levels. Otherwise the members
// of "/extensions/settings", empty when that is missing or not an object. A key
// repeated within one object counts once, with its last value, as Chrome's own
// reader keeps it.
std::optional<ExtensionSettings> read_extension_settings(std::string_view text);

}  // namespace quillaven
