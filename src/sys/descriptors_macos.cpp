// macOS has no pipe2, accept4, SOCK_CLOEXEC or SOCK_NONBLOCK: the flags are
// set just after the descriptor is made.
#include "sys/descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillaven {

namespace {

// Closes fd when the flags cannot be set; errno stays that of the failure.
int with_flags(int fd, bool nonblocking) {
  if (fd < 0) return fd;
  if (!set_close_on_exec(fd) || (nonblocking && !set_nonblocking(fd))) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool pair_with_flags(int fds[2]) {
  if (with_flags(fds[0], false) < 0) {
    const int err = errno;
    ::close(fds[1]);
    errno = err;
    return false;
  }
  if (with_flags(fds[1], false) < 0) {
    const int err = errno;
    ::close(fds[0]);
    errno = err;
    return false;
  }
  return true;
}

}  // namespace

bool make_pipe(int fds[2]) { return ::pipe(fds) == 0 && pair_with_flags(fds); }

int make_socket(int family, int type, bool nonblocking) {
  return with_flags(::socket(family, type, 0), nonblocking);
}

bool make_socket_pair(int family, int type, int fds[2]) {
  return ::socketpair(family, type, 0, fds) == 0 && pair_with_flags(fds);
}

int accept_connection(int listener) { return with_flags(::accept(listener, nullptr, nullptr), false); }

bool accepted_sockets_inherit_timeouts() { return false; }

}  // namespace quillaven
