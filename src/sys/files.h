// Whole-file reads and writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillaven {

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const std::filesystem::path& path, std::string& out);

// Writes every byte, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes);

// Replaces the file's whole content through a temporary file beside it that is
// renamed over it: a reader in another process sees the old text or the new
// one, never half of it, and so does whoever looks after a crash mid-write.
// nullopt on success, else the system's error text.
std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text);

// Removes the temporary files that replace_file left beside `path` in
// processes that are gone (killed between writing and renaming). A live
// process's file may be a save in progress and stays.
void remove_abandoned_temporaries(const std::filesystem::path& path);

}  // namespace quillaven
