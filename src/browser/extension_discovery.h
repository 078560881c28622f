// Finding the Quillaven extension's identifier in the user's Chrome profiles.
// Reads files only. Each call lists the profiles afresh; a preference file whose
// stamp (identity, size, times) and consulted manifests are unchanged since the
// last call gives its remembered answer instead of being read and parsed again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillaven {

// The identifier under which the extension is published (a build setting).
std::string_view store_extension_id();

// The store identifier when any profile of the Chrome user-data folder under
// home_dir() holds it; otherwise the first profile (in listing order; "Secure
// Preferences" before "Preferences") that names the extension. Always the
// answer of a fresh search. Safe to call from several threads (one search runs
// at a time).
std::optional<std::string> find_quillaven_extension_id();

// How many preference files the searches have read and parsed in this process
// (those whose remembered answer served are not counted): what the tests and
// benchmarks observe the remembering by.
std::uint64_t preference_files_parsed();

// The store identifier when the preference file's text holds it; otherwise its
// qualifying identifier that sorts first, or nullopt. For an unpacked extension
// whose settings hold no manifest, the name and description come from the
// manifest.json in its folder.
std::optional<std::string> quillaven_extension_id_from_preferences(std::string_view text);

}  // namespace quillaven
