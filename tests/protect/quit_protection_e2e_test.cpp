// The whole relaunch cycle on the real program: the windowed agent, started from
// a copy of its bundle under a throw-away HOME with the project's launchctl/open
// stand-ins first on PATH, installs its helper; during a protected session the
// helper brings the window back after a SIGKILL and blocks on its own; during a
// "debug" session nothing is relaunched. Holds the port lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <list>
#include <csignal>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "protect_fixture.h"

namespace quillaven {
namespace {

using test::alive;
using test::Background;
using test::listens_on_bridge_port;
using test::ProjectStandIns;
using test::TempDir;
using test::TempHome;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLabel = "com.quillaven.helper";

// An Xvfb of our own on a free display number, stopped with the test.
struct VirtualDisplay {
  TempDir dir;
  Background server;
  std::string display;
  VirtualDisplay() {
    if (!fs::exists("/usr/bin/Xvfb")) return;
    const fs::path number = dir.path / "display";
    server = Background({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                        {}, number, dir.path / "xvfb.log");
    if (test::wait_until([&] { return test::read_text(number).find('\n') != std::string::npos; }, 10s)) {
      display = ":" + test::read_text(number).substr(0, test::read_text(number).find('\n'));
    }
  }
};

// One request in one write, as the extension sends it; the whole answer.
std::string http_request(const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(4517);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

std::string push_session(const std::string& force_level, const std::string& blocked) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string level = force_level.empty() ? "null" : "\"" + force_level + "\"";
  const std::string body =
      "{\"activeSession\":{\"id\":\"e2e-" + force_level + "\",\"sceneId\":null,\"sceneName\":\"End to end\","
      "\"task\":null,\"forceLevel\":" + level + ",\"intervention\":null,\"startAt\":" + std::to_string(now) +
      ",\"endAt\":" + std::to_string(now + 10 * 60 * 1000) + "},"
      "\"scene\":{\"id\":null,\"name\":\"End to end\",\"durationMinutes\":10,\"forceLevel\":" + level +
      ",\"task\":null},"
      "\"appRules\":[{\"id\":\"dummy\",\"label\":\"" + blocked + "\",\"processNames\":[],\"bundleIds\":[]}]}";
  return http_request("POST /session HTTP/1.1\r\nHost: 127.0.0.1:4517\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The arguments of a process. In the middle of its exec a process already shows
// its new program but no arguments yet: wait for them a moment. Empty when it
// has ended.
std::string arguments_of(pid_t pid) {
  std::string cmdline;
  for (int i = 0; i < 50 && cmdline.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cmdline = test::read_text("/proc/" + std::to_string(pid) + "/cmdline");
  }
  return cmdline;
}

// Windowed processes running from the bundle (the helper and its supervisor
// carry the helper flag). A child that a window is starting (ps, launchctl)
// shows the window's program and arguments until its exec: not a window.
std::vector<pid_t> windowed_pids(const fs::path& program) {
  const std::vector<pid_t> from_bundle = test::processes_under(program.parent_path());
  std::vector<pid_t> found;
  for (pid_t pid : from_bundle) {
    const std::string cmdline = arguments_of(pid);
    if (cmdline.empty() || cmdline.find("--quillaven-helper") != std::string::npos) continue;
    const auto stat = test::proc_stat(pid);
    if (!stat || std::find(from_bundle.begin(), from_bundle.end(), stat->parent) != from_bundle.end()) continue;
    found.push_back(pid);
  }
  return found;
}

// Waits for the helper job to run and to have been restarted away from `previous`
// and then to stay the same for a moment: the installs have settled.
pid_t settled_helper(const ProjectStandIns& standins, pid_t previous) {
  pid_t last = -1;
  auto since = std::chrono::steady_clock::now();
  test::wait_until([&] {
    const pid_t now = standins.job_pid(kLabel);
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
    return now > 0 && now != previous && alive(now) && std::chrono::steady_clock::now() - since > 1s;
  }, 20s);
  return last > 0 && last != previous ? last : -1;
}

struct QuitProtectionE2E : ::testing::Test {
  TempDir root;
  TempHome home;
  ProjectStandIns standins;
  VirtualDisplay display;
  fs::path bundle, program, dummy;
  std::string dummy_name;
  std::list<Background> dummies;
  Background window;
  pid_t started_helper = -1;

  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(test::program_path())) << test::program_path();
    // Other work on this machine may hold the port for a moment.
    ASSERT_TRUE(test::wait_until([] { return !test::port_open(4517); }, 60s)) << "something else listens on 4517";
    standins.owned.push_back(root.path);
    // A copy of the bundle: every process started from it is ours to stop.
    bundle = root.path / "Quillaven.app";
    fs::copy(test::program_path().parent_path().parent_path().parent_path(), bundle, fs::copy_options::recursive);
    program = bundle / "Contents" / "MacOS" / "quillaven-desktop";
    // A harmless program with a name of its own to block.
    std::mt19937 rng(std::random_device{}());
    dummy_name = "qvdummy" + std::to_string(rng() % 1000000);
    dummy = root.path / "bin" / dummy_name;
    fs::create_directories(dummy.parent_path());
    fs::copy_file("/bin/sleep", dummy);
  }

  void TearDown() override {
    window.stop();
    for (auto& d : dummies) d.stop();
    // The stand-ins' clean-up (bootout, then SIGKILL of whatever runs from the
    // copied bundle or the state folder) follows in ProjectStandIns' destructor.
  }

  std::map<std::string, std::string> window_env() const {
    std::map<std::string, std::string> env = standins.env();
    env["HOME"] = home.path().string();
    if (!display.display.empty()) env["DISPLAY"] = display.display;
    return env;
  }

  // Starts the window and waits for its bridge and for the helper it installs.
  void start_window_and_helper() {
    ASSERT_FALSE(display.display.empty()) << "Xvfb did not start";
    window = Background({program.string()}, window_env(), root.path / "window.out", root.path / "window.err");
    ASSERT_TRUE(test::wait_until([&] { return listens_on_bridge_port(window.pid); }, 20s))
        << test::read_text(root.path / "window.err");
    started_helper = settled_helper(standins, -1);
    ASSERT_GT(started_helper, 0) << "the helper job does not run";
  }

  Background& start_dummy() {
    dummies.emplace_back(std::vector<std::string>{dummy.string(), "600"}, std::map<std::string, std::string>{});
    return dummies.back();
  }
};

TEST_F(QuitProtectionE2E, HelperRelaunchesTheWindowAndBlocksWhileItIsDown) {
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  const fs::path plist = home.path() / "Library" / "LaunchAgents" / "com.quillaven.helper.plist";
  EXPECT_THAT(test::read_text(plist), HasSubstr("<string>" + program.string() + "</string>"));

  // A protected push installs and restarts the helper again.
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0) << "the push did not restart the helper";

  // SIGKILL the window; a dummy started while it is down gets terminated, and
  // within 3 s a new windowed process listens again.
  const pid_t first_window = window.pid;
  window.stop();
  const auto killed_at = std::chrono::steady_clock::now();
  Background& early = start_dummy();
  pid_t second_window = -1;
  ASSERT_TRUE(test::wait_until([&] {
    const auto pids = windowed_pids(program);
    second_window = pids.empty() ? -1 : pids.front();
    return second_window > 0 && listens_on_bridge_port(second_window);
  }, 3s)) << "no relaunch within 3 s";
  const auto relaunch_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at).count();
  EXPECT_NE(second_window, first_window);
  EXPECT_EQ(windowed_pids(program).size(), 1u);
  const int early_status = early.wait_exit(10s);
  EXPECT_NE(early_status, -1) << "the dummy started while the window was down still runs";
  EXPECT_TRUE(WIFSIGNALED(early_status));
  std::cout << "window listening again " << relaunch_ms << " ms after the SIGKILL\n";

  // The new window restarts the helper at its start-up, as every window does.
  const pid_t helper_after = settled_helper(standins, helper);
  ASSERT_GT(helper_after, 0) << "the relaunched window did not restart the helper";

  // With the window frozen (its port still accepts, its watcher does not run),
  // the helper is the only one scanning: it alone terminates a new dummy, and
  // relaunches nothing.
  ASSERT_EQ(kill(second_window, SIGSTOP), 0);
  Background& lone = start_dummy();
  const int lone_status = lone.wait_exit(10s);
  kill(second_window, SIGCONT);
  EXPECT_NE(lone_status, -1) << "the helper did not terminate the dummy on its own";
  EXPECT_TRUE(WIFSIGNALED(lone_status));
  EXPECT_EQ(windowed_pids(program), std::vector<pid_t>{second_window});
}

TEST_F(QuitProtectionE2E, DebugSessionRelaunchesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  // First protected, then replaced by a debug session: protection is off.
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0);
  ASSERT_THAT(push_session("debug", dummy_name), HasSubstr("HTTP/1.1 200"));
  // A turn that loaded the state just before the push has long passed its probe.
  std::this_thread::sleep_for(300ms);
  window.stop();
  // Longer than one unprotected turn (3 s) and two protected ones (1.5 s each).
  std::this_thread::sleep_for(4500ms);
  EXPECT_TRUE(windowed_pids(program).empty()) << "relaunched during a debug session";
  EXPECT_FALSE(fs::exists(standins.state.path / "open")) << "open was run";
  EXPECT_EQ(standins.job_pid(kLabel), helper) << "the helper keeps running, idle";
}

}  // namespace
}  // namespace quillaven
