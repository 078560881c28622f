// Which user is at the other end of a local TCP connection, from the kernel's
// socket table. On the loopback interface both ends of a connection are
// sockets of this machine, and the table records the user of each.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace quillaven {

// The user owning the socket at the other end of the connected TCP socket fd:
// the table entry whose local address is fd's peer address and whose remote
// address is fd's own. For an accepted connection that is the client's user;
// for a connection made to a listener, the listener's. nullopt when the entry
// cannot be found (the peer is gone, or the connection is not local). For a
// local (Unix) socket pair, the peer's credentials.
//
// On Linux the kernel is asked for that one entry (sock_diag); kernels built
// without it are served from the text tables /proc/net/tcp and tcp6, which
// list every socket. `listing_only` skips the question, for tests of that way.
std::optional<uid_t> peer_socket_owner(int fd, bool listing_only = false);

// The user owning the socket that listens on 127.0.0.1:port (the table entry
// with that local address and no remote end); nullopt when none is found.
// Asked of the listener itself, not of a connection to it: a listener may
// hold a new connection back until it sends data, and until then the kernel
// records no user for that connection's far end.
std::optional<uid_t> loopback_listener_owner(std::uint16_t port, bool listing_only = false);

}  // namespace quillaven
