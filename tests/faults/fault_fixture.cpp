/*
 * Runs the real program for the fault tests and talks to it over raw TCP. FaultDisplay starts a
 * private Xvfb only when the build has a window and learns the display number Xvfb picks for
 * itself. Agent::start launches the agent or the helper with a fixed HOME, PATH and DISPLAY,
 * optionally behind shell ulimits, and retries when the bridge port was taken. http sends one
 * request over a fresh connect_bridge socket with non-blocking, poll-driven I/O until the server
 * closes or the deadline passes. The request builders and session_payload produce the bytes it
 * sends.
 */
#include "fault_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/agent_mode.h"
#include "sys/descriptors.h"

namespace quillaven::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

FaultDisplay::FaultDisplay() {
  if (!program_has_window()) return;
  // -noreset: the program connects and disconnects many times in a row here;
  // a server that resets when its last client leaves turns the next one away.
  const fs::path number = dir.path / "display";
  // -displayfd 1 makes Xvfb write its chosen display number to standard output, which lands in the
  // file `number`.
  server = Background({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                      {}, number, dir.path / "xvfb.log");
  // Waiting for the newline means a partly written number is never read. If it never comes, `name`
  // stays empty, and SetUp reports that Xvfb did not start.
  if (server.pid > 0 && wait_until([&] { return read_text(number).find('\n') != std::string::npos; }, 10s)) {
    const std::string text = read_text(number);
    // For example, "99\n" in the file gives the display name ":99".
    name = ":" + text.substr(0, text.find('\n'));
  }
}

FaultDisplay::~FaultDisplay() {
  // SIGTERM first, so that the server removes its lock file and socket.
  if (server.pid > 0) {
    ::kill(server.pid, SIGTERM);
    server.wait_exit(5s);
  }
}

bool program_has_window() {
#ifdef QUILLAVEN_TEST_WITH_WINDOW
  return true;
#else
  return false;
#endif
}

bool Agent::start(const fs::path& home, const std::string& path, const std::string& display, bool helper,
                  const FileLimit& limit, std::chrono::milliseconds wait) {
  // The helper and the agent write to different files, so both can run under the same home.
  out = home / (helper ? "helper.out" : "agent.out");
  err = home / (helper ? "helper.err" : "agent.err");
  std::vector<std::string> argv{program_path().string()};
  if (helper) argv.emplace_back("--quillaven-helper");
  if (limit.soft || limit.hard) {
    // The soft limit first: a hard limit below the soft one is refused.
    std::string script;
    if (limit.soft) script += "ulimit -S -n " + std::to_string(limit.soft) + " && ";
    if (limit.hard) script += "ulimit -H -n " + std::to_string(limit.hard) + " && ";
    // With soft 256 the argv becomes /bin/sh -c "ulimit -S -n 256 && exec \"$0\" \"$@\"" followed
    // by the program and its flags. exec keeps the shell's pid, so process.pid is the program
    // itself when the port check runs below.
    argv.insert(argv.begin(), {"/bin/sh", "-c", script + "exec \"$0\" \"$@\""});
  }
  const std::map<std::string, std::string> env{{"HOME", home.string()}, {"PATH", path}, {"DISPLAY", display}};
  // Tests of other builds on this machine may take the port between our check
  // and the program's bind: then it says so, and it is started again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!wait_until([] { return !port_open(4517); }, 60s)) {
      why = "127.0.0.1:4517 stays taken";
      return false;
    }
    std::error_code ec;
    // Removing the file keeps the "failed to bind" check from reading text left by an earlier
    // attempt.
    fs::remove(err, ec);
    process = Background(argv, env, out, err);
    if (process.pid <= 0) {
      why = "could not start " + argv[0];
      return false;
    }
    // The helper does not listen on the bridge port, so a successful start is enough.
    if (helper) return true;
    // The wait ends early if the process exits or reports a bind failure, rather than running for
    // the full `wait`.
    const bool up = wait_until(
        [&] {
          return !process.running() || listens_on_bridge_port(process.pid) ||
                 read_text(err).find("failed to bind") != std::string::npos;
        },
        wait);
    // This is checked again because `up` is also true when the process died or failed to bind.
    if (up && process.running() && listens_on_bridge_port(process.pid)) return true;
    why = "the agent did not listen on 4517: " + read_text(err);
    // Any other failure is final. A bind failure stops this process and loops.
    if (why.find("failed to bind") == std::string::npos) return false;
    process.stop();
  }
  return false;
}

void Agent::kill_hard() {
  if (process.pid > 0) ::kill(process.pid, SIGKILL);
  process.stop();  // reaps it and ends the rest of its process group
}

int connect_bridge() {
  const int fd = make_socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(4517);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpAnswer http(std::string_view request, std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  const int fd = connect_bridge();
  if (fd < 0) return answer;
  answer.connected = true;
  const auto deadline = Clock::now() + timeout;
  std::string received;
  std::string_view unsent = request;
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // POLLOUT is asked for only while bytes remain unsent, so a fully sent request does not wake
    // poll over and over.
    pollfd p{fd, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0};
    // A poll timeout or interruption loops back, and the remaining time is recomputed from the
    // deadline.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (p.revents & POLLOUT) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test. A partial send only
      // advances `unsent`.
      const ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) unsent.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) unsent = {};  // the server stopped reading
    }
    // POLLHUP and POLLERR also lead to a recv, so a close shows up as 0 and a reset shows up as an
    // error.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        // Only an orderly close sets `complete`. Running out of time leaves it false with whatever
        // arrived.
        answer.complete = true;
        open = false;
      } else if (errno != EAGAIN && errno != EINTR) {
        open = false;  // reset
      }
    }
  }
  ::close(fd);
  const auto head_end = received.find("\r\n\r\n");
  // The status comes from the three characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found"
  // gives 404. Anything else leaves 0.
  if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) {
    answer.status = static_cast<std::uint16_t>(std::stoi(received.substr(9, 3)));
  }
  // Without a blank line, the head is all of the received text and the body stays empty.
  answer.head = received.substr(0, head_end);
  if (head_end != std::string::npos) answer.body = received.substr(head_end + 4);
  return answer;
}

std::string get_request(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:4517\r\n\r\n";
}

std::string post_request(std::string_view path, std::string_view body) {
  // Content-Length is the byte size of the body, so multi-byte UTF-8 counts each byte.
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1:4517\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string session_payload(const std::string& id, const std::optional<std::string>& force, int rules) {
  using nlohmann::json;
  // The session runs from now until 600000 ms later, matching the scene's durationMinutes of 10.
  const TimeMs now = now_ms();
  const json level = force ? json(*force) : json(nullptr);
  json payload = {
      {"activeSession",
       {{"id", id}, {"sceneId", "scene-fault"}, {"sceneName", "Fault test"}, {"task", nullptr},
        {"forceLevel", level}, {"intervention", nullptr}, {"startAt", now}, {"endAt", now + 600'000}}},
      {"scene", {{"id", "scene-fault"}, {"name", "Fault test"}, {"durationMinutes", 10}, {"forceLevel", level},
                 {"task", nullptr}}},
      {"appRules", json::array()}};
  // rules = 2 gives rule-0 and rule-1. Each has one process name, qv-fault-absent-helper-0 or -1,
  // and no bundle ids.
  for (int i = 0; i < rules; ++i) {
    payload["appRules"].push_back({{"id", "rule-" + std::to_string(i)},
                                   {"label", "qv-fault-absent-" + std::to_string(i)},
                                   {"processNames", {"qv-fault-absent-helper-" + std::to_string(i)}},
                                   {"bundleIds", json::array()}});
  }
  return payload.dump();
}

}  // namespace quillaven::test
