#include "enforce/scan_mark.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/store.h"
#include "sys/files.h"

namespace quillaven {

namespace {

std::string mark_path() { return (state_dir() / "window-scanning").string(); }

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                       std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

void renew_scan_mark() {
  const std::string path = mark_path();
  // One system call when the file is there (every time but the first).
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) return;
  (void)make_private_dir(state_dir());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::futimens(fd, nullptr);
  ::close(fd);
}

bool scan_mark_is_fresh() {
  struct stat st {};
  if (::lstat(mark_path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto age = std::chrono::system_clock::now() - modified_at(st);
  // A little into the future is the file system's coarser clock; more is a
  // clock set back, and then the mark says nothing.
  return age <= kScanMarkFresh && age >= -std::chrono::milliseconds(100);
}

}  // namespace quillaven
