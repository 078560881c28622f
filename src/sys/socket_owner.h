// Whether the other end of a local TCP connection is one of this user's
// processes. On the loopback interface both ends of a connection are sockets
// of this machine, and the system knows who holds each.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace quillaven {

// Whether the socket at the other end of the connected TCP socket fd belongs
// to one of this user's processes (the user this process runs as): the table
// entry whose local address is fd's peer address and whose remote address is
// fd's own. For an accepted connection that is the client; for a connection
// made to a listener, the listener. False when it belongs to another user, and
// equally when it cannot be found (the peer is gone, or the connection is not
// local): without root, macOS can only look among the user's own processes, so
// "ours" or "not found" is all that is asked on every system. For a local
// (Unix) socket pair, the peer's credentials.
//
// On Linux the kernel is asked for that one entry (sock_diag); kernels built
// without it are served from the text tables /proc/net/tcp and tcp6, which
// list every socket. `listing_only` skips the question, for tests of that way.
// On macOS the sockets of the user's processes are looked through
// (proc_listpids, proc_pidinfo, proc_pidfdinfo); `listing_only` changes nothing.
bool peer_socket_is_ours(int fd, bool listing_only = false);

// Whether the socket that listens on 127.0.0.1:port (the table entry with that
// local address and no remote end) is one of this user's. Asked of the
// listener itself, not of a connection to it: a listener may hold a new
// connection back until it sends data, and until then the kernel records no
// user for that connection's far end.
bool loopback_listener_is_ours(std::uint16_t port, bool listing_only = false);

}  // namespace quillaven
