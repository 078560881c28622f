// Finding the Quillaven extension's identifier in the user's Chrome profiles.
// Reads files only; searches afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillaven {

// The identifier under which the extension is published (a build setting).
std::string_view store_extension_id();

// The store identifier when any profile of the Chrome user-data folder under
// home_dir() holds it; otherwise the first profile (in listing order; "Secure
// Preferences" before "Preferences") that names the extension.
std::optional<std::string> find_quillaven_extension_id();

// The store identifier when the preference file's text holds it; otherwise its
// qualifying identifier that sorts first, or nullopt. For an unpacked extension
// whose settings hold no manifest, the name and description come from the
// manifest.json in its folder.
std::optional<std::string> quillaven_extension_id_from_preferences(std::string_view text);

}  // namespace quillaven
