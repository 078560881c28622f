// Whole-file reads and writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillaven {

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const std::filesystem::path& path, std::string& out);

// Reads a whole regular file (symbolic links followed) of at most `limit`
// bytes. Anything else -- missing, a folder, a pipe that would block,
// unreadable, larger -- gives false. Checking the kind on the open descriptor
// leaves no gap for the file to change in between.
bool read_regular_file(const std::filesystem::path& path, std::string& out,
                       std::size_t limit = static_cast<std::size_t>(-1));

// Reads the last `max_bytes` of a regular file (all of it when smaller);
// false when it cannot be opened or read.
bool read_file_tail(const std::filesystem::path& path, std::size_t max_bytes, std::string& out);

// Writes every byte, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes);

// Replaces the file's whole content through a temporary file beside it that is
// renamed over it: a reader in another process sees the old text or the new
// one, never half of it, and so does whoever looks after a crash mid-write.
// The new file is private to the user (0600 whatever the umask), so an older,
// more open file is tightened by its next replacement. The temporary is made
// fresh (never an existing file or a link followed). nullopt on success, else
// the system's error text.
std::optional<std::string> replace_file(const std::filesystem::path& path, std::string_view text);

// Creates `dir` and its missing parents; `dir` itself ends up 0700 (also when it
// existed with a wider mode). False when it is not a folder we can use.
bool make_private_dir(const std::filesystem::path& dir);

// Opens `path` for appending whole lines, creating it 0600 and tightening an
// existing file to 0600. -1 when it cannot be opened.
int open_private_append(const std::filesystem::path& path);

// An exclusive advisory lock (flock) on a lock file, released when the object
// goes or its process dies, however it dies.
struct FileLock {
  int fd = -1;
  bool busy = false;  // not held because another holder kept it past the wait
  FileLock() = default;
  explicit FileLock(int held) : fd(held) {}
  FileLock(FileLock&& other) noexcept : fd(other.fd), busy(other.busy) { other.fd = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd >= 0; }
};

// Takes the lock on `path` (created 0600 if missing), waiting at most `wait`
// for another holder. Not held (fd -1) when the file cannot be opened, the file
// system cannot lock it, or the wait ran out; only the last is `busy`.
FileLock lock_file(const std::filesystem::path& path, std::chrono::milliseconds wait);

// Removes the temporary files that replace_file left beside `path` in
// processes that are gone (killed between writing and renaming). A live
// process's file may be a save in progress and stays.
void remove_abandoned_temporaries(const std::filesystem::path& path);

}  // namespace quillaven
