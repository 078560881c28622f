// The flags that both systems set alike; descriptors_<system>.cpp makes the
// descriptors.
#include "sys/descriptors.h"

#include <fcntl.h>

namespace quillaven {

namespace {

bool add_flag(int fd, int get, int set, int flag) {
  const int flags = ::fcntl(fd, get);
  if (flags < 0) return false;
  return (flags & flag) != 0 || ::fcntl(fd, set, flags | flag) == 0;
}

}  // namespace

bool set_close_on_exec(int fd) { return add_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC); }

bool set_nonblocking(int fd) { return add_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK); }

}  // namespace quillaven
