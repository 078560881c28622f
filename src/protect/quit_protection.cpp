#include "protect/quit_protection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/constants.h"
#include "sys/descriptors.h"
#include "sys/process.h"
#include "sys/socket_owner.h"
#include "sys/threads.h"

namespace quillaven {

namespace {

// Half a second is ample on the loopback interface, where a closed port is
// refused at once; it only bounds a listener too busy to accept.
constexpr int kProbeTimeoutMs = 500;

// True when 127.0.0.1 at the bridge port accepts a connection and the
// listener belongs to this user; the connection is then closed unused. A
// listener of another account is not the app: it may be squatting the port.
bool own_bridge_listens() {
  const int fd = make_socket(AF_INET, SOCK_STREAM, /*nonblocking=*/true);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kBridgePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, kProbeTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  const bool ours = connected && loopback_listener_is_ours(kBridgePort);
  ::close(fd);
  return ours;
}

}  // namespace

bool ensure_quit_protection_async() {
  return spawn_detached([] {
    (void)install_launch_agent();
    (void)kickstart_launch_agent();
  });
}

std::optional<std::string> ensure_main_app_running(const ProgramLocation& where) {
  if (own_bridge_listens()) return std::nullopt;
  const auto bundle = resolve_app_bundle_path(where);
  if (!bundle) return std::string("Could not locate Quillaven.app, so the main app cannot be relaunched safely.");
  // The exit status of open is not examined; the next turn tries again.
  const ProcessResult opened = run_process({"open", bundle->string()});
  if (!opened.started) return opened.error;
  return std::nullopt;
}

std::optional<std::string> ensure_main_app_running() { return ensure_main_app_running(running_program_location()); }

}  // namespace quillaven
