#include "sys/socket_owner.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#elif defined(__APPLE__)
#include <algorithm>
#include <atomic>
#include <libproc.h>
#include <sys/proc_info.h>
#include <vector>
#endif

namespace quillaven {

namespace {

// One end of a connection: an IPv4 address is kept as its IPv4-mapped IPv6
// form, so that either family's socket matches it.
struct Endpoint {
  std::array<std::uint32_t, 4> words{};  // the address as the kernel stores it (network byte order)
  std::uint16_t port = 0;                // host byte order
  bool v4 = false;                       // an IPv4 or IPv4-mapped address; words[3] holds it
};

bool endpoint_of(const sockaddr_storage& ss, Endpoint& e) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    e.words = {0, 0, htonl(0xFFFF), a.sin_addr.s_addr};
    e.port = ntohs(a.sin_port);
    e.v4 = true;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.words.data(), &a.sin6_addr, sizeof e.words);
    e.port = ntohs(a.sin6_port);
    e.v4 = IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
    return true;
  }
  return false;
}

// The peer's address of a connected socket.
bool peer_of(int fd, Endpoint& peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && endpoint_of(a, peer);
}

#if defined(__linux__)

// Asks the kernel for the one socket with this address pair (sock_diag's exact
// lookup): two system calls, however many sockets the machine has, where
// /proc/net/tcp lists every socket, those lingering after close included.
// One socket for the process, opened on first use and kept: a socket per
// thread would cost a descriptor per connection thread.
struct DiagSocket {
  std::mutex mutex;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  std::uint32_t sequence = 0;
};

std::optional<uid_t> diag_lookup(const Endpoint& src, const Endpoint& dst) {
  // Never destroyed: connection threads may still ask while the process exits.
  static DiagSocket& diag = *new DiagSocket;
  if (diag.fd < 0) return std::nullopt;
  const std::lock_guard lock(diag.mutex);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++diag.sequence;
  request.body.sdiag_family = src.v4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_sport = htons(src.port);
  request.body.id.idiag_dport = htons(dst.port);
  if (src.v4) {
    request.body.id.idiag_src[0] = src.words[3];
    request.body.id.idiag_dst[0] = dst.words[3];
  } else {
    std::memcpy(request.body.id.idiag_src, src.words.data(), sizeof src.words);
    std::memcpy(request.body.id.idiag_dst, dst.words.data(), sizeof dst.words);
  }
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request))
    return std::nullopt;
  // The kernel queues its answer before sendto returns.
  alignas(nlmsghdr) char buf[1024];
  for (;;) {
    const ssize_t n = ::recv(diag.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(0))) return std::nullopt;
    const auto* answer = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(answer, static_cast<unsigned>(n))) return std::nullopt;
    if (answer->nlmsg_seq != diag.sequence) continue;  // left over from an earlier question
    if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY || answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return std::nullopt;  // not found, or no sock_diag for TCP in this kernel
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(answer))->idiag_uid;
  }
}

// The address pair as /proc/net/tcp (IPv4) or tcp6 writes it: each 32-bit
// word of the address as the kernel stores it, in hexadecimal, then the port.
std::string proc_address(const Endpoint& e, bool v6_table) {
  char text[48];
  if (v6_table)
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", e.words[0], e.words[1], e.words[2], e.words[3], e.port);
  else
    std::snprintf(text, sizeof text, "%08X:%04X", e.words[3], e.port);
  return text;
}

// The next field of a /proc/net/tcp line, fields being separated by spaces.
std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return line = {};
  line.remove_prefix(start);
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// Reads the table line by line; stops at the entry that has both addresses.
std::optional<uid_t> proc_lookup(const char* table, const std::string& local, const std::string& remote) {
  FILE* f = std::fopen(table, "re");
  if (!f) return std::nullopt;
  std::optional<uid_t> owner;
  char* line_buf = nullptr;
  std::size_t cap = 0;
  for (ssize_t n; !owner && (n = ::getline(&line_buf, &cap, f)) > 0;) {
    std::string_view line(line_buf, static_cast<std::size_t>(n));
    // sl, local address, remote address, st, tx:rx, tr:when, retrnsmt, uid
    next_field(line);
    if (next_field(line) != local || next_field(line) != remote) continue;
    for (int skip = 0; skip < 4; ++skip) next_field(line);
    const std::string uid(next_field(line));
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (!uid.empty() && end && *end == '\0' && errno == 0) owner = static_cast<uid_t>(value);
  }
  std::free(line_buf);
  std::fclose(f);
  return owner;
}

std::optional<uid_t> table_owner(const Endpoint& src, const Endpoint& dst, bool listing_only) {
  if (!listing_only)
    if (const auto uid = diag_lookup(src, dst)) return uid;
  // Kernels without sock_diag for TCP: the socket tables as text.
  if (src.v4 && dst.v4)
    if (const auto uid = proc_lookup("/proc/net/tcp", proc_address(src, false), proc_address(dst, false))) return uid;
  return proc_lookup("/proc/net/tcp6", proc_address(src, true), proc_address(dst, true));
}

bool table_has_ours(const Endpoint& src, const Endpoint& dst, bool listing_only) {
  const auto uid = table_owner(src, dst, listing_only);
  return uid && *uid == ::geteuid();
}

#elif defined(__APPLE__)

// The kernel's socket list with each socket's owner (net.inet.tcp.pcblist_n)
// is not public API on macOS; what is public is the descriptors of the user's
// own processes, and each socket's addresses. So the entry is looked for among
// those: it is found exactly when one of this user's processes holds it, which
// is the one question the callers ask.

bool same_address(const in_sockinfo& ini, const Endpoint& local, const Endpoint& remote) {
  if (ntohs(static_cast<std::uint16_t>(ini.insi_lport)) != local.port ||
      ntohs(static_cast<std::uint16_t>(ini.insi_fport)) != remote.port)
    return false;
  // An IPv6 socket on an IPv4-mapped address is marked IPv4 and keeps the
  // IPv4 address, as a plain IPv4 socket does.
  if (ini.insi_vflag & INI_IPV4)
    return local.v4 && remote.v4 && ini.insi_laddr.ina_46.i46a_addr4.s_addr == local.words[3] &&
           ini.insi_faddr.ina_46.i46a_addr4.s_addr == remote.words[3];
  if (ini.insi_vflag & INI_IPV6)
    return std::memcmp(&ini.insi_laddr.ina_6, local.words.data(), sizeof local.words) == 0 &&
           std::memcmp(&ini.insi_faddr.ina_6, remote.words.data(), sizeof remote.words) == 0;
  return false;
}

// True when process pid holds a TCP socket with this address pair.
bool process_holds(pid_t pid, const Endpoint& local, const Endpoint& remote, std::vector<proc_fdinfo>& fds) {
  const int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return false;
  // Room for descriptors opened since the count.
  fds.resize(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 32);
  const int got = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (got <= 0) return false;
  const std::size_t count = std::min(fds.size(), static_cast<std::size_t>(got) / sizeof(proc_fdinfo));
  for (std::size_t i = 0; i < count; ++i) {
    if (fds[i].proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    if (::proc_pidfdinfo(pid, fds[i].proc_fd, PROC_PIDFDSOCKETINFO, &info, PROC_PIDFDSOCKETINFO_SIZE) !=
        PROC_PIDFDSOCKETINFO_SIZE)
      continue;
    if (info.psi.soi_kind == SOCKINFO_TCP && same_address(info.psi.soi_proto.pri_tcp.tcpsi_ini, local, remote))
      return true;
  }
  return false;
}

// True when process pid runs as user uid (its pid may have been reused since).
bool runs_as(pid_t pid, uid_t uid) {
  proc_bsdinfo info{};
  return ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE) == PROC_PIDTBSDINFO_SIZE &&
         info.pbi_uid == uid;
}

bool table_has_ours(const Endpoint& src, const Endpoint& dst, bool) {
  // The process that held the last match first: most connections come from
  // one client (the browser), and its sockets are found without a search.
  static std::atomic<pid_t> last_holder{0};
  thread_local std::vector<proc_fdinfo> fds;
  const uid_t me = ::geteuid();
  const pid_t last = last_holder.load(std::memory_order_relaxed);
  if (last > 0 && runs_as(last, me) && process_holds(last, src, dst, fds)) return true;
  const int bytes = ::proc_listpids(PROC_UID_ONLY, me, nullptr, 0);
  if (bytes <= 0) return false;
  thread_local std::vector<pid_t> pids;
  pids.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);  // room for processes started since
  const int got = ::proc_listpids(PROC_UID_ONLY, me, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (got <= 0) return false;
  const std::size_t count = std::min(pids.size(), static_cast<std::size_t>(got) / sizeof(pid_t));
  for (std::size_t i = 0; i < count; ++i) {
    if (pids[i] <= 0 || pids[i] == last) continue;
    if (process_holds(pids[i], src, dst, fds)) {
      last_holder.store(pids[i], std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

#else

bool table_has_ours(const Endpoint&, const Endpoint&, bool) { return false; }

#endif

}  // namespace

bool peer_socket_is_ours(int fd, bool listing_only) {
  sockaddr_storage own{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return false;
  if (own.ss_family == AF_UNIX) {
    // A local socket pair: the kernel keeps the peer's credentials itself.
#if defined(__linux__)
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
  }
  Endpoint local;
  Endpoint peer;
  if (!endpoint_of(own, local) || !peer_of(fd, peer)) return false;
  return table_has_ours(peer, local, listing_only);
}

bool loopback_listener_is_ours(std::uint16_t port, bool listing_only) {
  Endpoint local;
  local.words = {0, 0, htonl(0xFFFF), htonl(INADDR_LOOPBACK)};
  local.port = port;
  local.v4 = true;
  Endpoint none;  // 0.0.0.0:0, as the table shows a listener's remote end
  none.words = {0, 0, htonl(0xFFFF), 0};
  none.v4 = true;
  return table_has_ours(local, none, listing_only);
}

}  // namespace quillaven
