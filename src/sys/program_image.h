// Where this program's code comes from: the real path of its executable, and
// the file that a loaded module's code was actually mapped from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillaven {

// The absolute path with every symbolic link, "." and ".." resolved
// (realpath); nullopt, with the system's error text in *error, when the file
// cannot be reached. macOS reports the executable's path as it was started,
// which may be relative or go through a link.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path, std::string* error = nullptr);

// nullopt when the code at `address` was loaded from the file `expected` (the
// same file, by device and inode, whatever path names it); else an error text
// that names what was loaded instead. On macOS dyld looks for a library in the
// folders of DYLD_LIBRARY_PATH even when it is asked for an absolute path, so
// a module of that name elsewhere can be loaded in place of the bundle's own.
std::optional<std::string> check_image_file(const void* address, const std::filesystem::path& expected);

}  // namespace quillaven
