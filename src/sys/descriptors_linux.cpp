// Linux makes every descriptor with its flags set, in one system call.
#include "sys/descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillaven {

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

int make_socket(int family, int type, bool nonblocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

bool make_socket_pair(int family, int type, int fds[2]) {
  return ::socketpair(family, type | SOCK_CLOEXEC, 0, fds) == 0;
}

int accept_connection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

bool accepted_sockets_inherit_timeouts() { return true; }

}  // namespace quillaven
