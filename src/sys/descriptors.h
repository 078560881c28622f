// Descriptors that no child process inherits: pipes, sockets and accepted
// connections made close-on-exec (and, on request, non-blocking). Linux sets
// the flags as it makes the descriptor (descriptors_linux.cpp); macOS has no
// such flags (no pipe2, accept4, SOCK_CLOEXEC or SOCK_NONBLOCK), so there they
// are set just after (descriptors_macos.cpp), and the spawn helper
// (sys/process.h) keeps a descriptor that another thread makes in between
// from its children.
#pragma once

namespace quillaven {

// Sets FD_CLOEXEC, or O_NONBLOCK, keeping the descriptor's other flags; false
// when the descriptor is not open.
bool set_close_on_exec(int fd);
bool set_nonblocking(int fd);

// pipe(2) whose two ends are close-on-exec; false (errno set, nothing left
// open) when it cannot be made.
bool make_pipe(int fds[2]);

// socket(2) close-on-exec, and non-blocking when asked; -1 (errno set) on failure.
int make_socket(int family, int type, bool nonblocking = false);

// socketpair(2) of two close-on-exec ends; false (errno set) on failure.
bool make_socket_pair(int family, int type, int fds[2]);

// accept(2), the connection close-on-exec; -1 (errno set) on failure.
int accept_connection(int listener);

// True where an accepted connection takes the listener's receive and send
// time-outs (Linux); elsewhere each connection must set its own.
bool accepted_sockets_inherit_timeouts();

}  // namespace quillaven
