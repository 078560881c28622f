/*
 * Builds a FileStamp from a stat buffer, with its times turned into nanoseconds since the epoch,
 * and reads those times back against the system clock; file_stamp fetches the buffer itself.
 */
#include "sys/file_stamp.h"

namespace quillaven {

namespace {
std::int64_t nanoseconds(const struct timespec& t) {
  // For example, 3 seconds and 500 ns give 3'000'000'500.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

FileStamp stamp_of_stat(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, nanoseconds(stat_modified_time(st)),
                   nanoseconds(stat_changed_time(st))};
}

std::chrono::system_clock::time_point FileStamp::modified_at() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(modified_ns)));
}

bool FileStamp::changed_lately() const {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  constexpr std::int64_t kMargin = 2'000'000'000;
  // Modified 1.5 s ago gives 1.5e9 < 2e9, so true; a time ahead of the clock gives a negative
  // difference, so also true.
  return now - modified_ns < kMargin;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return stamp_of_stat(st);
}

}  // namespace quillaven
