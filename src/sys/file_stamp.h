// What tells one version of a file from another without reading it: its
// identity (device, inode), kind and permissions, size, and the times of its
// last content and metadata change. A rewrite in place changes the times, a
// replacement by rename the identity. Each system names the stat times its own
// way: file_stamp_<system>.cpp reads them, chosen by the build.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace quillaven {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
  // The same file, whatever path names it and whatever became of its content.
  bool same_file(const FileStamp& other) const { return device == other.device && inode == other.inode; }
  std::chrono::system_clock::time_point modified_at() const;
  // The content changed so recently that a second change within the same tick
  // of the file system's clock (up to 2 s on some) would leave the stamp as it
  // is: what was read from the file is not to be kept for later. (A later
  // write moves the content time off what the stamp holds, whatever it was.)
  bool changed_lately() const;
};

// The stamp of what stat(2) (follow_links) or lstat(2) found; nullopt when
// there is nothing at the path.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path, bool follow_links = true);

// The stamp that a stat buffer holds.
FileStamp stamp_of_stat(const struct stat& st);

// The times of the last content and metadata change in a stat buffer.
struct timespec stat_modified_time(const struct stat& st);
struct timespec stat_changed_time(const struct stat& st);

}  // namespace quillaven
