// Whether the other end of a loopback connection is one of this user's
// processes: for the client of an accepted connection and for the listener a
// client connected to, of this user and of another one (not ours, as an end
// that is not found), by both ways of reading the table. Connections on ports
// the system picks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "sys/descriptors.h"
#include "sys/socket_owner.h"

namespace quillaven {
namespace {

constexpr uid_t kOtherUser = 65534;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// A listener on a loopback address and a port the system picks.
Fd listen_on(int family) {
  Fd s(make_socket(family, SOCK_STREAM));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    len = sizeof a;
  }
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s.fd, 8) != 0) return Fd();
  return s;
}

Fd connect_to(int listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
  Fd c(make_socket(ss.ss_family, SOCK_STREAM));
  if (c.fd < 0 || connect(c.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  return c;
}

// A child process that drops to another user and then runs body, which must
// keep the socket it makes open; killed and reaped at the end.
struct OtherUserChild {
  pid_t pid = -1;
  template <class F>
  explicit OtherUserChild(F body) {
    int ready[2];
    if (!make_pipe(ready)) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // As root, setgid and setuid set the real, effective and saved ids.
      if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
        _exit(1);
      body();
      const char ok = 1;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    if (pid < 0 || read(ready[0], &ok, 1) != 1) stop();
    close(ready[0]);
  }
  bool running() const { return pid > 0; }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~OtherUserChild() { stop(); }
};

TEST(SocketOwner, OwnConnectionFromBothEnds) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const Fd listener = listen_on(family);
    if (listener.fd < 0 && family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(listener.fd, 0);
    const Fd client = connect_to(listener.fd);
    ASSERT_GE(client.fd, 0);
    const Fd accepted(accept_connection(listener.fd));
    ASSERT_GE(accepted.fd, 0);
    for (const bool listing_only : {false, true}) {
      EXPECT_TRUE(peer_socket_is_ours(accepted.fd, listing_only)) << listing_only;
      EXPECT_TRUE(peer_socket_is_ours(client.fd, listing_only)) << listing_only;
    }
  }
}

TEST(SocketOwner, AnotherUsersClientAndListener) {
  if (geteuid() != 0) GTEST_SKIP() << "a process of another user needs root to start";
  const Fd listener = listen_on(AF_INET);
  ASSERT_GE(listener.fd, 0);
  OtherUserChild client([&] {
    if (connect_to(listener.fd).release() < 0) _exit(1);
  });
  ASSERT_TRUE(client.running());
  const Fd accepted(accept_connection(listener.fd));
  ASSERT_GE(accepted.fd, 0);
  for (const bool listing_only : {false, true})
    EXPECT_FALSE(peer_socket_is_ours(accepted.fd, listing_only)) << listing_only;

  // A listener of the other user: a client of ours finds that user at its end.
  int their_port[2];
  ASSERT_TRUE(make_pipe(their_port));
  OtherUserChild server([&] {
    const int l = listen_on(AF_INET).release();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (l < 0 || getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) _exit(1);
    if (write(their_port[1], &a.sin_port, sizeof a.sin_port) != sizeof a.sin_port) _exit(1);
  });
  ASSERT_TRUE(server.running());
  in_port_t port = 0;
  ASSERT_EQ(read(their_port[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(their_port[0]);
  close(their_port[1]);
  Fd ours(make_socket(AF_INET, SOCK_STREAM));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(ours.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  for (const bool listing_only : {false, true}) {
    EXPECT_FALSE(peer_socket_is_ours(ours.fd, listing_only)) << listing_only;
    EXPECT_FALSE(loopback_listener_is_ours(ntohs(port), listing_only)) << listing_only;
  }
}

// The listener itself, found by its port: ours while we listen, nobody's after.
TEST(SocketOwner, OwnLoopbackListener) {
  Fd listener = listen_on(AF_INET);
  ASSERT_GE(listener.fd, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  for (const bool listing_only : {false, true})
    EXPECT_TRUE(loopback_listener_is_ours(port, listing_only)) << listing_only;
  listener = Fd();
  for (const bool listing_only : {false, true})
    EXPECT_FALSE(loopback_listener_is_ours(port, listing_only)) << listing_only;
}

TEST(SocketOwner, NoPeerIsUnknown) {
  const Fd unconnected(make_socket(AF_INET, SOCK_STREAM));
  EXPECT_FALSE(peer_socket_is_ours(unconnected.fd));
  EXPECT_FALSE(peer_socket_is_ours(-1));
  // A local socket pair: the peer's credentials.
  int pair[2];
  ASSERT_TRUE(make_socket_pair(AF_UNIX, SOCK_STREAM, pair));
  EXPECT_TRUE(peer_socket_is_ours(pair[0]));
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace quillaven
