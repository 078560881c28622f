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

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>  // the numbers of /proc/<pid>/syscall
#endif

#include "core/records.h"
#include "core/store.h"
#include "sys/descriptors.h"
#include "protect_fixture.h"

namespace quillaven {
namespace {

using test::alive;
using test::Background;
using test::listens_on_bridge_port;
using test::ProjectStandIns;
using test::TempDir;
using test::TempHome;
using test::standin_bin;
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
  const int fd = make_socket(AF_INET, SOCK_STREAM);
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
    copy_bundle_of(test::program_path());
    // A harmless program with a name of its own to block.
    std::mt19937 rng(std::random_device{}());
    dummy_name = "qvdummy" + std::to_string(rng() % 1000000);
    dummy = root.path / "bin" / dummy_name;
    fs::create_directories(dummy.parent_path());
    fs::copy_file("/bin/sleep", dummy);
  }

  // A copy of the bundle: every process started from it is ours to stop.
  void copy_bundle_of(const fs::path& executable) {
    bundle = root.path / "Quillaven.app";
    fs::remove_all(bundle);
    fs::copy(executable.parent_path().parent_path().parent_path(), bundle, fs::copy_options::recursive);
    program = bundle / "Contents" / "MacOS" / "quillaven-desktop";
  }

  void TearDown() override {
    window.stop();
    for (auto& d : dummies) d.stop();
    // The stand-ins' clean-up (bootout, then SIGKILL of whatever runs from the
    // copied bundle or the state folder) follows in ProjectStandIns' destructor.
  }

  // More for the window's environment (and so the helper's, which the
  // launchctl stand-in starts with its caller's): a folder of further
  // stand-ins to put on PATH after the project's, and variables.
  std::string extra_path;
  std::map<std::string, std::string> extra_env;

  std::map<std::string, std::string> window_env() const {
    std::map<std::string, std::string> env = standins.env();
    env["HOME"] = home.path().string();
    if (!display.display.empty()) env["DISPLAY"] = display.display;
    if (!extra_path.empty()) {
      const std::string first = standin_bin().string() + ":";
      env["PATH"].insert(first.size(), extra_path + ":");
    }
    for (const auto& [k, v] : extra_env) env[k] = v;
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

// ---- Window and helper sharing one state ----

std::string http_post(const std::string& path, const std::string& body = "{}") {
  return http_request("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:4517\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

nlohmann::json status_report() {
  const std::string answer = http_request("GET /status HTTP/1.1\r\nHost: 127.0.0.1:4517\r\n\r\n");
  const auto at = answer.find("\r\n\r\n");
  return nlohmann::json::parse(at == std::string::npos ? "" : answer.substr(at + 4), nullptr, false);
}

std::optional<AgentState> saved_state() {
  try {
    return parse_agent_state(test::read_text(state_file()));
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_text(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The first `tool` on PATH that is not one of ours.
std::string system_tool(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    if (::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return (fs::path(dir) / tool).string();
  return tool;
}

// Both processes scan and record: every block is in the state and the log
// exactly once, the window reports the helper's too, and the files are private.
TEST_F(QuitProtectionE2E, TwentyBlocksAreEachRecordedOnceAndTheWindowShowsThemAll) {
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  ASSERT_GT(settled_helper(standins, started_helper), 0) << "the push did not restart the helper";

  std::set<std::uint32_t> blocked;
  for (int i = 0; i < 20; ++i) {
    Background& dummy = start_dummy();
    blocked.insert(static_cast<std::uint32_t>(dummy.pid));
    const int status = dummy.wait_exit(20s);
    ASSERT_NE(status, -1) << "dummy " << i << " still runs";
    ASSERT_TRUE(WIFSIGNALED(status)) << "dummy " << i;
  }
  // Recorded as the kill ends, by whichever process got there first.
  std::optional<AgentState> saved;
  ASSERT_TRUE(test::wait_until([&] { return (saved = saved_state()) && saved->events.size() >= 20; }, 10s))
      << test::read_text(state_file());
  const auto recorded_at = std::chrono::steady_clock::now();
  nlohmann::json report;
  EXPECT_TRUE(test::wait_until([&] {
    report = status_report();
    return report.is_object() && report["eventCount"] == 20;
  }, 3s)) << "the window does not show all blocks 3 s after they were saved: " << report.dump();
  const auto shown_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              recorded_at).count();

  saved = saved_state();
  ASSERT_TRUE(saved);
  std::set<std::string> ids;
  std::set<std::uint32_t> pids;
  for (const DistractionEvent& e : saved->events) {
    ids.insert(e.id);
    pids.insert(e.pid);
    EXPECT_EQ(e.action, "closed");
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(pids, blocked) << "one event per blocked program";
  const auto log = lines_of(event_log_file());
  EXPECT_EQ(log.size(), 20u) << test::read_text(event_log_file());
  std::set<std::string> logged;
  for (const std::string& line : log) logged.insert(distraction_event_from_json(parse_json_strict(line)).id);
  EXPECT_EQ(logged, ids);
  if (report.is_object()) {
    std::set<std::string> reported;
    for (const auto& e : report["events"]) reported.insert(e["id"].get<std::string>());
    EXPECT_EQ(reported, ids);
  }
  std::cout << "the window showed all 20 blocks " << shown_ms << " ms after the state file held them\n";

  // Task texts and app names are the user's alone.
  EXPECT_EQ(mode_of(state_dir()), 0700u);
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(mode_of(event_log_file()), 0600u);
  EXPECT_EQ(mode_of(launch_agent_file()), 0600u);
}

// How a session is ended while a helper pass is under way.
struct Ending {
  const char* name;
  bool leaves_abandon_event;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

struct SessionEndDuringHelperPass : QuitProtectionE2E, ::testing::WithParamInterface<Ending> {};

// The page's Abandon Session: it waits until the test says go (an installed
// extension appears in the Chrome profile), then presses it.
constexpr const char* kAbandonWhenToldScript = R"JS(
for (;;) {
  const s = await window.__quillavenInvoke('extension_status');
  if (s && s.installed) break;
  await new Promise((r) => setTimeout(r, 50));
}
return await window.__quillavenInvoke('abandon_focus');
)JS";

// A Stop, Complete or Abandon Session while the helper's pass is held in its
// `kill`: the helper's save at the end of that pass does not bring the session
// back, it scans no more, and nothing is relaunched.
TEST_P(SessionEndDuringHelperPass, StaysEnded) {
  const std::string how = GetParam().name;
  // `kill` records who runs it and waits for the test's go; `ps` records who runs it.
  const TempDir tools;
  const fs::path go = tools.path / "go";
  test::write_file(tools.path / "kill", "#!/bin/sh\necho \"$PPID $*\" >> '" + (tools.path / "kill.log").string() +
                                           "'\nn=0\nwhile [ ! -e '" + go.string() +
                                           "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\nexec " +
                                           system_tool("kill") + " \"$@\"\n");
  test::write_file(tools.path / "ps", "#!/bin/sh\necho \"$PPID\" >> '" + (tools.path / "ps.log").string() +
                                         "'\nexec " + system_tool("ps") + " \"$@\"\n");
  for (const char* tool : {"kill", "ps"}) fs::permissions(tools.path / tool, fs::perms::owner_all);
  extra_path = tools.path.string();
  if (how == "abandon") {
    // The page's button is pressed by a test script, which only the dev bundle's window runs.
#ifdef QUILLAVEN_DEV_EXECUTABLE
    copy_bundle_of(QUILLAVEN_DEV_EXECUTABLE);
#else
    GTEST_SKIP() << "this build has no dev/Quillaven.app (-DQUILLAVEN_DEV_HOOKS=ON)";
#endif
    extra_env["QUILLAVEN_TEST_SCRIPT"] = kAbandonWhenToldScript;
  }

  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0) << "the push did not restart the helper";
  const auto runs_by = [&](const std::string& tool, pid_t pid) {
    long n = 0;
    for (const std::string& line : lines_of(tools.path / (tool + ".log")))
      if (std::atol(line.c_str()) == pid) ++n;
    return n;
  };

  Background& dummy = start_dummy();
  ASSERT_TRUE(test::wait_until([&] { return runs_by("kill", helper) > 0; }, 20s)) << "the helper never got to kill";
  const long scans = runs_by("ps", helper);

  // The session ends while the helper's pass holds its copy of it.
  if (how == "abandon") {
    test::write_file(home.path() / "Library/Application Support/Google/Chrome/Default/Preferences",
                     R"({"extensions":{"settings":{"abcdefghijklmnopabcdefghijklmnop":{"manifest":{"name":"Quillaven"}}}}})");
    std::string report;
    ASSERT_TRUE(test::wait_until([&] {
      for (const std::string& line : lines_of(root.path / "window.out"))
        if (line.starts_with("QUILLAVEN_TEST_REPORT ")) report = line;
      return !report.empty();
    }, 60s)) << "the page did not abandon";
    EXPECT_THAT(report, HasSubstr(R"("ok":true)"));
  } else {
    EXPECT_THAT(http_post("/" + how), HasSubstr("HTTP/1.1 200"));
  }
  auto after = saved_state();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->activeSession);

  // The pass goes on: it kills, records and saves its older copy.
  test::write_file(go, "");
  EXPECT_NE(dummy.wait_exit(20s), -1);
  ASSERT_TRUE(test::wait_until([&] { return runs_by("kill", helper) >= 2; }, 20s));
  // Two more helper turns (a pass's pause and two unprotected turns: 7.5 s):
  // with the session back, it would scan again within 1.5 s.
  EXPECT_FALSE(test::wait_until([&] { return runs_by("ps", helper) > scans; }, 8s))
      << "the helper scanned again after the " << how;
  after = saved_state();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->activeSession) << "the " << how << " was undone";
  EXPECT_EQ(after->enforce, false);
  EXPECT_EQ(status_report()["session"], nullptr);
  const auto abandons = std::count_if(after->events.begin(), after->events.end(),
                                      [](const DistractionEvent& e) { return e.action == "abandoned"; });
  EXPECT_EQ(abandons, GetParam().leaves_abandon_event ? 1 : 0);
  EXPECT_FALSE(fs::exists(standins.state.path / "open")) << "open was run";
  EXPECT_EQ(standins.job_pid(kLabel), helper) << "the helper keeps running";
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionEndDuringHelperPass,
                         ::testing::Values(Ending{"stop", true}, Ending{"complete", false},
                                           Ending{"abandon", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// True while a stopped process sits in a sleep (its pause between turns). The
// system call is read where the kernel shows it to us, else the wait channel.
bool in_pause(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string call = test::read_text(proc + "/syscall");
  if (call.empty()) return test::read_text(proc + "/wchan").find("nanosleep") != std::string::npos;
  [[maybe_unused]] const long number = std::atol(call.c_str());  // Linux numbers only
#ifdef SYS_nanosleep
  if (number == SYS_nanosleep) return true;
#endif
#ifdef SYS_clock_nanosleep
  return number == SYS_clock_nanosleep;
#else
  return false;
#endif
}

// Window killed and the state file turned to garbage during a protected
// session: the helper keeps the session it read, says so, blocks, relaunches
// the window, and its next save writes a good state back.
TEST_F(QuitProtectionE2E, AnUnreadableStateDoesNotEndProtection) {
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0) << "the push did not restart the helper";

  // The helper held still in its pause between turns (not in the middle of a
  // pass that would save over the garbage), the window killed, the garbage
  // written: the helper's next turn is the first to read the file.
  ASSERT_TRUE(test::wait_until([&] {
    if (kill(helper, SIGSTOP) != 0) return false;
    if (in_pause(helper)) return true;
    kill(helper, SIGCONT);
    return false;
  }, 20s)) << "the helper never paused";
  window.stop();
  test::write_file(state_file(), std::string(300, '\x7f') + "not a state");
  ASSERT_EQ(kill(helper, SIGCONT), 0);
  const fs::path err_log = state_dir() / "helper.err.log";
  EXPECT_TRUE(test::wait_until([&] {
    return test::read_text(err_log).find("state file is unreadable") != std::string::npos;
  }, 10s)) << "the helper did not say that it keeps the session: " << test::read_text(err_log);

  Background& dummy = start_dummy();
  const int status = dummy.wait_exit(15s);
  EXPECT_NE(status, -1) << "the blocked program runs freely";
  EXPECT_TRUE(WIFSIGNALED(status));
  std::optional<AgentState> mended;
  EXPECT_TRUE(test::wait_until([&] { return (mended = saved_state()) && mended->activeSession; }, 10s))
      << "no good state was written back: " << test::read_text(state_file()).substr(0, 200);
  // The relaunched window takes the session up from the mended file.
  EXPECT_TRUE(test::wait_until([&] {
    const auto pids = windowed_pids(program);
    return pids.size() == 1 && listens_on_bridge_port(pids.front()) && status_report()["agentMode"] == "strict";
  }, 20s)) << "the relaunched window does not protect";
}

}  // namespace
}  // namespace quillaven
