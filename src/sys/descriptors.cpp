#include "sys/descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillaven {

namespace {

bool add_flag(int fd, int get, int set, int flag) {
  const int flags = ::fcntl(fd, get);
  if (flags < 0) return false;
  return (flags & flag) != 0 || ::fcntl(fd, set, flags | flag) == 0;
}

// Closes fd when the flags cannot be set; errno stays that of the failure.
[[maybe_unused]] int with_flags(int fd, bool nonblocking) {
  if (fd < 0) return fd;
  if (!set_close_on_exec(fd) || (nonblocking && !set_nonblocking(fd))) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

[[maybe_unused]] bool pair_with_flags(int fds[2]) {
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

bool set_close_on_exec(int fd) { return add_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC); }

bool set_nonblocking(int fd) { return add_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK); }

bool make_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  return ::pipe(fds) == 0 && pair_with_flags(fds);
#endif
}

int make_socket(int family, int type, bool nonblocking) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
#else
  return with_flags(::socket(family, type, 0), nonblocking);
#endif
}

bool make_socket_pair(int family, int type, int fds[2]) {
#if defined(SOCK_CLOEXEC)
  return ::socketpair(family, type | SOCK_CLOEXEC, 0, fds) == 0;
#else
  return ::socketpair(family, type, 0, fds) == 0 && pair_with_flags(fds);
#endif
}

int accept_connection(int listener) {
#if defined(__linux__)
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  return with_flags(::accept(listener, nullptr, nullptr), false);
#endif
}

}  // namespace quillaven
