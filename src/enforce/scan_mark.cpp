#include "enforce/scan_mark.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/store.h"
#include "sys/file_stamp.h"
#include "sys/files.h"

namespace quillaven {

namespace {

std::string mark_path() { return (state_dir() / "window-scanning").string(); }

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
  const std::optional<FileStamp> mark = file_stamp(mark_path(), /*follow_links=*/false);
  if (!mark || !S_ISREG(mark->mode)) return false;
  const auto age = std::chrono::system_clock::now() - mark->modified_at();
  // A little into the future is the file system's coarser clock; more is a
  // clock set back, and then the mark says nothing.
  return age <= kScanMarkFresh && age >= -std::chrono::milliseconds(100);
}

}  // namespace quillaven
