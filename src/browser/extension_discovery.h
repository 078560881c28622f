// Finding the Quillaven extension's identifier in the user's Chrome profiles.
// Reads files only; searches afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillaven {

// The identifier under which the extension is published (a build setting).
std::string_view store_extension_id();

std::optional<std::string> find_quillaven_extension_id();
std::optional<std::string> quillaven_extension_id_from_preferences(std::string_view text);

}  // namespace quillaven
