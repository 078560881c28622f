#include "bridge/http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "bridge/framing.h"
#include "bridge/routes.h"
#include "core/status.h"
#include "sys/descriptors.h"
#include "sys/process.h"
#include "sys/socket_owner.h"
#include "sys/threads.h"

namespace quillaven {

namespace {

using Clock = std::chrono::steady_clock;

// A request has this long to arrive in full; a silent or trickling client
// must not keep its thread for ever.
constexpr std::chrono::milliseconds kReadDeadline{5000};
// An answer that the peer does not take within this time is dropped. Some
// routes write while holding the state lock, so a peer that never reads must
// not be able to hold it for long.
constexpr std::chrono::milliseconds kWriteTimeout{5000};
// After a request refused before it arrived whole, how long to keep swallowing
// the rest so that closing does not reset the connection under the answer.
constexpr std::chrono::milliseconds kDrainDeadline{2000};
constexpr std::size_t kFirstReadBytes = 16 * 1024;
// A connection needs a few kilobytes of stack (the JSON reader keeps its own
// heap stack, however deep the input nests). The default 8 MiB stacks are not
// kept in glibc's cache under load, and mapping one per request halved the
// requests a second.
constexpr std::size_t kConnectionStackBytes = 256 * 1024;

// Descriptors that connections may never take: the window's toolkit ends the
// whole process when it cannot make a pipe, and state saves and the scanner's
// ps runs fail silently without them. Past the bound the listener stops
// accepting until connections finish (the read deadline frees them).
constexpr rlim_t kReservedDescriptors = 128;
// The soft limit is raised towards the hard one at start, so that a thousand
// idle connections do not lock the extension out (macOS starts processes at
// 256). Capped where macOS refuses larger values (OPEN_MAX).
constexpr rlim_t kWantedDescriptors = 10240;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Owns a descriptor: the connection is closed on every way out of its handler.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

void set_timeout(int fd, int option, std::chrono::microseconds t) {
  if (t < std::chrono::microseconds(1000)) t = std::chrono::microseconds(1000);
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(t.count() / 1000000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(t.count() % 1000000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Grows without zero-filling: only received bytes are ever looked at.
struct ReceiveBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  void grow(std::size_t to) {
    auto bigger = std::make_unique_for_overwrite<char[]>(to);
    if (size) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = to;
  }
  std::string_view view() const { return {data.get(), size}; }
};

// How reading a request ended.
enum class ReadEnd {
  framed,   // the frame is settled: whole, too large or a bad length
  ended,    // the peer finished sending (or the deadline passed) before the request was whole
  nothing,  // the peer finished without sending anything: no request to answer
  failed,   // the connection broke: nothing can be answered
};

// Reads until the framing has settled what the request is, the peer finishes
// sending, or the deadline passes; never more than kMaxRequestBytes.
ReadEnd read_request(int fd, ReceiveBuffer& buf, RequestFrame& frame) {
  const auto deadline = Clock::now() + kReadDeadline;
  buf.grow(kFirstReadBytes);
  for (;;) {
    if (buf.size == buf.capacity) {
      // Once the head has ended the whole size is known; until then double.
      const std::size_t next = frame.size > buf.capacity ? frame.size : buf.capacity * 2;
      buf.grow(std::min(next, kMaxRequestBytes));
    }
    const ssize_t n = ::recv(fd, buf.data.get() + buf.size, buf.capacity - buf.size, 0);
    if (n > 0) {
      buf.size += static_cast<std::size_t>(n);
      if (advance_frame(frame, buf.view()) != Framing::partial) return ReadEnd::framed;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return ReadEnd::ended;
      set_timeout(fd, SO_RCVTIMEO, std::chrono::duration_cast<std::chrono::microseconds>(left));
      continue;
    }
    if (n == 0) return buf.size ? ReadEnd::ended : ReadEnd::nothing;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return buf.size ? ReadEnd::ended : ReadEnd::nothing;
    return ReadEnd::failed;
  }
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // peer gone or not reading: the answer is dropped
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closing with unread input resets the connection, and the peer may then lose
// the answer. Finish our side and swallow what is still coming, for a while.
void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kDrainDeadline;
  char sink[16 * 1024];
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    set_timeout(fd, SO_RCVTIMEO, std::chrono::duration_cast<std::chrono::microseconds>(left));
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

void set_connection_timeouts(int fd) {
  set_timeout(fd, SO_RCVTIMEO, kReadDeadline);
  set_timeout(fd, SO_SNDTIMEO, kWriteTimeout);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Where accepted sockets take the listener's time-outs, setting them once on
// the listener saves two system calls per connection.
const bool kAcceptedSocketsInheritTimeouts = accepted_sockets_inherit_timeouts();

// Only the user the agent runs as may talk to it: on a machine with several
// accounts every one of them can reach the loopback port.
bool peer_is_own_user(int fd) { return peer_socket_is_ours(fd); }

void serve_connection(int fd, SharedAgent agent, bool timeouts_set) {
  const FileDescriptor conn(fd);
  if (!timeouts_set) set_connection_timeouts(fd);
  // Looked up first, while the client is surely still connected.
  const bool own_user = peer_is_own_user(fd);
  ReceiveBuffer request;
  RequestFrame frame;
  const ReadEnd end = read_request(fd, request, frame);
  if (end == ReadEnd::failed || end == ReadEnd::nothing) return;
  const auto send = [fd](std::string_view answer) { send_all(fd, answer); };
  if (!own_user) {
    send(build_response(403, error_body("forbidden_user")));
  } else {
    serve_request(request.view(), frame, agent, send);
  }
  // A request refused before all of it arrived may still be on its way.
  if (frame.state != Framing::whole) drain(fd);
}

// How many connections may be open at once, after raising the soft limit on
// descriptors as far as allowed.
std::size_t connection_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kWantedDescriptors
                                                         : std::min(limit.rlim_max, kWantedDescriptors);
  // macOS may refuse a value its per-process maximum does not allow; ask for
  // less until it agrees.
  for (rlim_t want = wanted; limit.rlim_cur != RLIM_INFINITY && want > limit.rlim_cur; want /= 2) {
    rlimit raised = limit;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
      break;
    }
  }
  const rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? kWantedDescriptors : limit.rlim_cur;
  return static_cast<std::size_t>(usable > 2 * kReservedDescriptors ? usable - kReservedDescriptors : usable / 2);
}

// Counts a connection from its acceptance until its thread is done with it.
struct ConnectionSlot {
  std::atomic<std::size_t>& open;
  explicit ConnectionSlot(std::atomic<std::size_t>& o) : open(o) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { --open; }
};

// A connection thread that is done waits this long for the next accepted
// connection before it ends: starting a thread was a large part of what a
// request cost, and an idle agent still keeps no connection threads for long.
constexpr std::chrono::seconds kIdleWorkerWait{3};

// Hands accepted connections to connection threads that wait for one. There
// is no fixed number of threads: when none waits, the listener starts another,
// so silent connections can never hold up the rest.
struct ConnectionWorkers {
  std::mutex mutex;
  std::condition_variable handed_over;
  std::deque<int> accepted;  // never longer than idle: each has a waiting thread
  std::size_t idle = 0;      // threads waiting in next_connection
};

// Gives fd to a waiting thread; false when none waits.
bool hand_over(ConnectionWorkers& workers, int fd) {
  {
    const std::lock_guard lock(workers.mutex);
    if (workers.accepted.size() >= workers.idle) return false;
    workers.accepted.push_back(fd);
  }
  workers.handed_over.notify_one();
  return true;
}

// The next connection for a thread that is done with its last, or -1 when
// none came within kIdleWorkerWait and the thread should end.
int next_connection(ConnectionWorkers& workers) {
  std::unique_lock lock(workers.mutex);
  ++workers.idle;
  // A thread whose wait ends as a connection is handed over still takes it:
  // the predicate is checked under the lock once more.
  const bool got = workers.handed_over.wait_for(lock, kIdleWorkerWait, [&] { return !workers.accepted.empty(); });
  --workers.idle;
  if (!got) return -1;
  const int fd = workers.accepted.front();
  workers.accepted.pop_front();
  return fd;
}

// Serves fd, then whatever connections are handed over until none comes for a
// while. An exception (a poisoned state lock) ends the thread; its connection
// is closed and counted out on the way.
void connection_thread(int fd, const SharedAgent& agent, ConnectionWorkers& workers,
                       std::atomic<std::size_t>& open) {
  while (fd >= 0) {
    {
      const ConnectionSlot slot(open);
      serve_connection(fd, agent, kAcceptedSocketsInheritTimeouts);
    }
    fd = next_connection(workers);
  }
}

void accept_loop(int listener, const SharedAgent& agent) {
  // The connection threads count themselves out, and the loop runs once per
  // process. The workers are never destroyed: threads may still wait on them
  // while the process exits, and on glibc destroying a condition variable
  // blocks until its waiters have left, which would hold up the exit.
  static std::atomic<std::size_t> open{0};
  static ConnectionWorkers& workers = *new ConnectionWorkers;
  const std::size_t bound = connection_bound();
  for (;;) {
    if (open.load() >= bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const int fd = accept_connection(listener);
    if (fd < 0) {
      // EAGAIN: the listener's read time-out passed without a connection.
      // Out of descriptors or memory: give the running connections a moment
      // to finish instead of spinning on the same failure.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ++open;
    if (hand_over(workers, fd)) continue;
    bool started = false;
    try {
      started = spawn_detached([fd, agent] { connection_thread(fd, agent, workers, open); }, kConnectionStackBytes);
    } catch (...) {
      started = false;
    }
    // No thread for this one: drop the connection and keep serving the rest.
    if (!started) {
      --open;
      ::close(fd);
    }
  }
}

// The listening socket, or -1 with errno set.
int open_listener(std::uint16_t port) {
  // Children (launchctl, open) must never inherit the bridge's sockets: the
  // helper would find the port still held after the application quit.
  const int fd = make_socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  // Lets a restarted agent bind while connections of its predecessor linger in
  // TIME_WAIT; a second live listener on the same address is still refused.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (kAcceptedSocketsInheritTimeouts) set_connection_timeouts(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef TCP_DEFER_ACCEPT
  // A connection is handed to accept once its first bytes are there: its
  // thread then wakes once instead of twice (accept, then a read that waits),
  // which was the largest cost of a request. A connection that stays silent
  // is still handed over after a few seconds and ends at its read deadline.
  const int defer_seconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
#endif
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

void handle_http(int fd, SharedAgent agent) { serve_connection(fd, std::move(agent), false); }

void start_http_server(SharedAgent agent) {
  spawn_detached_or_die([agent = std::move(agent)] {
    const int listener = open_listener(kBridgePort);
    if (listener < 0) {
      const int err = errno;
      set_bridge_listener(err == EADDRINUSE ? BridgeListener::port_taken : BridgeListener::failed);
      const std::string why = system_error_text(err);
      std::fprintf(stderr, "[Quillaven] failed to bind 127.0.0.1:%u: %s\n", static_cast<unsigned>(kBridgePort),
                   why.c_str());
      std::fflush(stderr);
      return;
    }
    set_bridge_listener(BridgeListener::listening);
    accept_loop(listener, agent);
  });
}

}  // namespace quillaven
