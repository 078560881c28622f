// The whole relaunch cycle on the real program: the windowed agent, started from
// a copy of its bundle under a throw-away HOME with the project's launchctl/open
// stand-ins first on PATH, installs its helper; during a protected session the
// helper brings the window back after a SIGKILL and blocks on its own; during a
// "debug" session nothing is relaunched; a session keeps its real length when
// the wall clock of both processes is moved. Holds the port lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <list>
#include <csignal>
#include <cstdlib>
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
#include "sys/files.h"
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

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_text(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first `tool` on PATH that is not one of ours.
std::string system_tool(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    if (::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return (fs::path(dir) / tool).string();
  return tool;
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

  // ---- What the tests observe ----

  // `ps` (and, with a body, `kill`) on PATH before the system's: each run
  // appends its parent's pid and the time (ms) to <tool>.log, so passes can be
  // counted and timed per process.
  TempDir tools;
  void log_tool_runs(const std::string& kill_body = "") {
    const auto wrapper = [&](const std::string& tool, const std::string& before_exec) {
      test::write_file(tools.path / tool, "#!/bin/sh\necho \"$PPID $(date +%s%3N) $*\" >> '" + (tools.path / (tool + ".log")).string() +
                                              "'\n" + before_exec + "exec " + system_tool(tool) + " \"$@\"\n");
      fs::permissions(tools.path / tool, fs::perms::owner_all);
    };
    wrapper("ps", "");
    if (!kill_body.empty()) wrapper("kill", kill_body);
    extra_path = tools.path.string();
  }
  // Runs by processes that are not windows (the helpers, whichever pid the
  // job has): those of `window` and of any window running now are left out.
  long runs_by_helpers(const std::string& tool, pid_t window) const {
    std::vector<pid_t> windows = windowed_pids(program);
    windows.push_back(window);
    long n = 0;
    for (const std::string& line : lines_of(tools.path / (tool + ".log")))
      if (std::find(windows.begin(), windows.end(), std::atol(line.c_str())) == windows.end()) ++n;
    return n;
  }
  // The times of the runs by `pid` (or, with `others`, by every process but it).
  std::vector<long long> run_times(const std::string& tool, pid_t pid, bool others = false) const {
    std::vector<long long> times;
    for (const std::string& line : lines_of(tools.path / (tool + ".log"))) {
      std::istringstream in(line);
      long long who = 0, at = 0;
      if ((in >> who >> at) && (who == pid) != others) times.push_back(at);
    }
    return times;
  }
  long runs_by(const std::string& tool, pid_t pid) const {
    long n = 0;
    for (const std::string& line : lines_of(tools.path / (tool + ".log")))
      if (std::atol(line.c_str()) == pid) ++n;
    return n;
  }

  // The helper's turns, counted by a preloaded library (each turn reads the
  // state file); it can also stall one of the helper's saves.
  void preload_into_window_and_helper() { preload(HELPER_PRELOAD); }
  void preload(const char* library) {
    extra_env["LD_PRELOAD"] = library;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's runtime comes after the preload here, and only gets calls passed on.
    const char* asan = std::getenv("ASAN_OPTIONS");
    extra_env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
#endif
  }
  // The last report of the window's test script, or empty.
  std::string last_test_report() const {
    std::string report;
    for (const std::string& line : lines_of(root.path / "window.out"))
      if (line.starts_with("QUILLAVEN_TEST_REPORT ")) report = line;
    return report;
  }
  long helper_reads() const { return static_cast<long>(lines_of(home.path() / "helper-state-reads").size()); }
  // Waits until the helper has begun `turns` more turns (a whole one lies between).
  bool helper_turns_pass(long turns) const {
    const long from = helper_reads();
    return test::wait_until([&] { return helper_reads() >= from + turns; }, 20s);
  }

  // The dev bundle, whose watcher holds still while `hold` exists.
  fs::path hold;
  bool use_dev_bundle_with_hold() {
#ifdef QUILLAVEN_DEV_EXECUTABLE
    copy_bundle_of(QUILLAVEN_DEV_EXECUTABLE);
    hold = root.path / "hold-watcher";
    extra_env["QUILLAVEN_TEST_HOLD_WATCHER"] = hold.string();
    return true;
#else
    return false;
#endif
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
  preload_into_window_and_helper();
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  // First protected, then replaced by a debug session: protection is off.
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0);
  ASSERT_THAT(push_session("debug", dummy_name), HasSubstr("HTTP/1.1 200"));
  // A turn that read the state before the push has passed its probe once the
  // next turn begins.
  ASSERT_TRUE(helper_turns_pass(1));
  window.stop();
  // Two whole turns of the helper after the window went.
  ASSERT_TRUE(helper_turns_pass(3)) << "the helper takes no more turns";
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


unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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
// `kill` (the window's watcher held still, so that the helper scans): the
// helper's save at the end of that pass does not bring the session back, it
// scans no more, and nothing is relaunched.
TEST_P(SessionEndDuringHelperPass, StaysEnded) {
  const std::string how = GetParam().name;
  // `kill` records who runs it and waits for the test's go; `ps` records who runs it.
  const fs::path go = tools.path / "go";
  log_tool_runs("n=0\nwhile [ ! -e '" + go.string() + "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n");
  if (!use_dev_bundle_with_hold()) GTEST_SKIP() << "this build has no dev/Quillaven.app (-DQUILLAVEN_DEV_HOOKS=ON)";
  preload_into_window_and_helper();
  // The page's button is pressed by a test script, which only the dev bundle's window runs.
  if (how == "abandon") extra_env["QUILLAVEN_TEST_SCRIPT"] = kAbandonWhenToldScript;

  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0) << "the push did not restart the helper";
  test::write_file(hold, "");
  ASSERT_TRUE(test::wait_until([&] { return runs_by("ps", helper) > 0; }, 20s)) << "the helper does not take over";

  Background& dummy = start_dummy();
  ASSERT_TRUE(test::wait_until([&] { return runs_by("kill", helper) > 0; }, 20s)) << "the helper never got to kill";
  const long scans = runs_by("ps", helper);

  // The session ends while the helper's pass holds its copy of it.
  if (how == "abandon") {
    test::write_file(home.path() / "Library/Application Support/Google/Chrome/Default/Preferences",
                     R"({"extensions":{"settings":{"abcdefghijklmnopabcdefghijklmnop":{"manifest":{"name":"Quillaven"}}}}})");
    std::string report;
    ASSERT_TRUE(test::wait_until([&] { return !(report = last_test_report()).empty(); }, 60s))
        << "the page did not abandon";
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
  // Two more helper turns: with the session back, each would scan again.
  EXPECT_TRUE(helper_turns_pass(3)) << "the helper takes no more turns";
  EXPECT_EQ(runs_by("ps", helper), scans) << "the helper scanned again after the " << how;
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

// ---- One scanner at a time ----

// How the window's passes stop.
struct WindowStop {
  const char* name;
};

void PrintTo(const WindowStop& stop, std::ostream* out) { *out << stop.name; }

struct HelperTakesOver : QuitProtectionE2E, ::testing::WithParamInterface<WindowStop> {};

// While the window's watcher scans, the helper's turns run no pass; when the
// window is killed, stopped, or its watcher holds still (the bridge answering
// on), the helper's first pass comes within a period, and it blocks.
TEST_P(HelperTakesOver, WithinAPeriodOfTheWindowsLastPass) {
  const std::string how = GetParam().name;
  log_tool_runs();
  if (!use_dev_bundle_with_hold()) GTEST_SKIP() << "this build has no dev/Quillaven.app (-DQUILLAVEN_DEV_HOOKS=ON)";
  preload_into_window_and_helper();
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0) << "the push did not restart the helper";

  // Once the window scans the session (a push reaches the window's watcher at
  // its next pass, and a helper turn may come first), four passes of the
  // window and three turns of the helper: none of its turns scans.
  ASSERT_TRUE(test::wait_until([&] { return runs_by("ps", window.pid) > 0; }, 20s));
  ASSERT_TRUE(helper_turns_pass(1));
  const long window_passes = runs_by("ps", window.pid);
  const long helper_passes = runs_by("ps", helper);
  ASSERT_TRUE(test::wait_until([&] { return runs_by("ps", window.pid) >= window_passes + 4; }, 20s));
  ASSERT_TRUE(helper_turns_pass(3));
  EXPECT_EQ(runs_by("ps", helper), helper_passes) << "the helper scanned while the window did";

  // The window's passes stop just after one of them. A killed window is
  // relaunched by the helper, and the new window restarts the helper: whichever
  // helper process it is, one must scan.
  const long before = runs_by("ps", window.pid);
  ASSERT_TRUE(test::wait_until([&] { return runs_by("ps", window.pid) > before; }, 10s));
  const pid_t first_window = window.pid;
  const long helpers_before = runs_by_helpers("ps", first_window);
  if (how == "killed") {
    window.stop();
  } else if (how == "stopped") {
    ASSERT_EQ(kill(window.pid, SIGSTOP), 0);
  } else {
    test::write_file(hold, "");
  }
  ASSERT_TRUE(test::wait_until([&] { return runs_by_helpers("ps", first_window) > helpers_before; }, 10s))
      << "the helper does not take over";
  // From the window's last pass (a held watcher may finish the pause it is in
  // and one more pass) to the first pass of a helper after it.
  const std::vector<long long> window_runs = run_times("ps", first_window);
  ASSERT_FALSE(window_runs.empty());
  const long long last_window_pass = window_runs.back();
  long long first_helper_pass = 0;
  for (long long at : run_times("ps", first_window, /*others=*/true))
    if (at > last_window_pass && (first_helper_pass == 0 || at < first_helper_pass)) first_helper_pass = at;
  ASSERT_GT(first_helper_pass, 0);
  const long long after_ms = first_helper_pass - last_window_pass;
  std::cout << "the helper's first pass " << after_ms << " ms after the window's last pass (" << how << ")\n";
  // One period (1.5 s) and a pass, with room for a busy machine.
  EXPECT_LT(after_ms, 3000) << "the helper took over late";
  Background& lone = start_dummy();
  const int status = lone.wait_exit(10s);
  EXPECT_NE(status, -1) << "nothing blocks once the window's passes stopped";
  EXPECT_TRUE(WIFSIGNALED(status));
  if (how == "stopped") kill(first_window, SIGCONT);
  if (how == "held") fs::remove(hold);
}

INSTANTIATE_TEST_SUITE_P(Stops, HelperTakesOver,
                         ::testing::Values(WindowStop{"killed"}, WindowStop{"stopped"}, WindowStop{"held"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An app of 30 processes inside its bundle (a browser and its helpers), all
// started together, three times, with the window and the helper running: one
// record per pid, in the state and in the log.
TEST_F(QuitProtectionE2E, AnAppOfManyProcessesIsRecordedOncePerPid) {
  constexpr int kProcesses = 30, kStarts = 3;
  const std::string app = "QvBig" + dummy_name.substr(7);
  const fs::path contents = root.path / (app + ".app") / "Contents";
  std::vector<fs::path> programs{contents / "MacOS" / app};
  for (int i = 1; i < kProcesses; ++i)
    programs.push_back(contents / "Frameworks" / (app + " Helper.app") / "Contents" / "MacOS" /
                       (app + " Helper " + std::to_string(i)));
  for (const fs::path& program : programs) {
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program);
  }
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  ASSERT_THAT(push_session("deadlock", app), HasSubstr("HTTP/1.1 200"));
  ASSERT_GT(settled_helper(standins, started_helper), 0) << "the push did not restart the helper";

  std::set<std::uint32_t> started;
  for (int round = 0; round < kStarts; ++round) {
    std::list<Background> processes;
    for (const fs::path& program : programs) {
      processes.emplace_back(std::vector<std::string>{program.string(), "600"}, std::map<std::string, std::string>{});
      started.insert(static_cast<std::uint32_t>(processes.back().pid));
    }
    for (Background& p : processes) {
      const int status = p.wait_exit(20s);
      ASSERT_NE(status, -1) << "round " << round << ": a process of the app still runs";
      EXPECT_TRUE(WIFSIGNALED(status));
    }
  }
  ASSERT_EQ(started.size(), static_cast<size_t>(kProcesses * kStarts));
  std::optional<AgentState> saved;
  ASSERT_TRUE(test::wait_until([&] { return (saved = saved_state()) && saved->events.size() >= started.size(); }, 10s))
      << (saved ? saved->events.size() : 0) << " records";
  // A pass of each process after that: a late second record would be there by now.
  ASSERT_TRUE(test::wait_until([&] { return saved_state() && saved_state()->lastScan > saved->lastScan; }, 10s));
  saved = saved_state();
  std::multiset<std::uint32_t> recorded;
  for (const DistractionEvent& e : saved->events) recorded.insert(e.pid);
  EXPECT_EQ(saved->events.size(), started.size());
  EXPECT_EQ(std::set<std::uint32_t>(recorded.begin(), recorded.end()), started);
  std::multiset<std::uint32_t> logged;
  for (const std::string& line : lines_of(event_log_file()))
    logged.insert(distraction_event_from_json(parse_json_strict(line)).pid);
  EXPECT_EQ(logged, recorded) << "the log and the state differ";
}

// The helper, inside a save, holds the state lock for 5 s (its rename of the
// state file stalled) with its copy of the session; meanwhile the window takes
// a Stop. The Stop is answered at once and its save kept rather than written
// without the lock, so the helper's older copy lands first and the Stop after
// it: the session stays ended in the file and the status, and the helper scans
// no more.
TEST_F(QuitProtectionE2E, AStalledHelperSaveDoesNotUndoAStop) {
  log_tool_runs();
  if (!use_dev_bundle_with_hold()) GTEST_SKIP() << "this build has no dev/Quillaven.app (-DQUILLAVEN_DEV_HOOKS=ON)";
  preload_into_window_and_helper();
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0) << "the push did not restart the helper";
  // The helper scans (and saves after every pass) while the window's watcher holds still.
  test::write_file(hold, "");
  ASSERT_TRUE(test::wait_until([&] { return runs_by("ps", helper) > 0; }, 20s)) << "the helper does not take over";

  test::write_file(home.path() / "stall-state-rename", "");
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(home.path() / "rename-stalled"); }, 20s))
      << "the helper's save did not stall";
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_THAT(http_post("/stop"), HasSubstr("HTTP/1.1 200"));
  const auto answered_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at).count();
  std::cout << "POST /stop answered after " << answered_ms << " ms\n";
  // Answered at once, from memory; the stop reaches the file after the stalled save.
  EXPECT_LT(answered_ms, 1000);
  EXPECT_EQ(status_report()["session"], nullptr);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(home.path() / "rename-done"); }, 20s));
  ASSERT_TRUE(test::wait_until([&] { return status_report()["savePending"] == false; }, 10s));

  // Two whole turns of the helper after its stalled save.
  const long scans = runs_by("ps", helper);
  ASSERT_TRUE(helper_turns_pass(3)) << "the helper takes no more turns";
  const auto after = saved_state();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->activeSession) << "the stop was undone in the file";
  EXPECT_FALSE(after->enforce);
  EXPECT_EQ(status_report()["session"], nullptr) << "the stop was undone in the status";
  EXPECT_EQ(runs_by("ps", helper), scans) << "the helper scans on";
  fs::remove(hold);
}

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


// ---- The wall clock moved under a live session ----

// Debian's libfaketime, preloaded into the window and the helper (and so into
// every window the helper relaunches): it moves their wall clock by what the
// timestamp file says and leaves CLOCK_MONOTONIC and CLOCK_BOOTTIME true, as
// changing the system's date does.
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// What happens after the wall clock moved.
enum class AfterMove { nothing, window_restarted, pushed_again, window_stopped };

struct ClockMove {
  const char* name;
  long long seconds;  // the wall clock's move
  int session_minutes;
  AfterMove then;
};

void PrintTo(const ClockMove& move, std::ostream* out) { *out << move.name; }

struct WallClockMove : QuitProtectionE2E, ::testing::WithParamInterface<ClockMove> {
  fs::path offset_file;
  std::chrono::steady_clock::time_point pushed_at;
  std::chrono::milliseconds length{0};

  void fake_the_wall_clock() {
    offset_file = root.path / "faketime";
    test::write_file(offset_file, "+0\n");
    preload(kFakeTime);
    extra_env["FAKETIME_TIMESTAMP_FILE"] = offset_file.string();
    extra_env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    extra_env["FAKETIME_CACHE_DURATION"] = "1";  // the file is read again every second
  }

  // The session as the extension pushes it: its end by the true clock.
  std::string session_body() const {
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string end = std::to_string(now + length.count());
    return R"({"activeSession":{"id":"clock-e2e","sceneId":null,"sceneName":"Clock","task":null,)"
           R"("forceLevel":"deadlock","intervention":null,"startAt":)" + std::to_string(now) + R"(,"endAt":)" + end +
           R"(},"scene":{"id":null,"name":"Clock","durationMinutes":1,"forceLevel":"deadlock","task":null},)"
           R"("appRules":[{"id":"dummy","label":")" + dummy_name + R"(","processNames":[],"bundleIds":[]}]})";
  }

  long long real_ms_left() const {
    const auto since = std::chrono::steady_clock::now() - pushed_at;
    return (length - std::chrono::duration_cast<std::chrono::milliseconds>(since)).count();
  }

  // The window's clock as its passes read it (lastScan), against the true one.
  long long window_offset_ms() const {
    const nlohmann::json report = status_report();
    if (!report.is_object() || !report["lastScan"].is_number()) return 0;
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    return report["lastScan"].get<long long>() - now;
  }

  // Strict, with the real time left, by the window's report.
  void expect_strict_with_real_time_left(const char* when) {
    const long long real = real_ms_left();
    const nlohmann::json report = status_report();
    ASSERT_TRUE(report.is_object()) << when;
    EXPECT_EQ(report["agentMode"], "strict") << when;
    ASSERT_TRUE(report["remainingMs"].is_number()) << when;
    const long long shown = report["remainingMs"].get<long long>();
    std::cout << when << ": remainingMs " << shown << ", real time left " << real << " ms\n";
    EXPECT_LE(std::llabs(shown - real), 5000) << when;
  }

  void expect_dummy_closed(const char* when) {
    Background& blocked = start_dummy();
    const int status = blocked.wait_exit(10s);
    EXPECT_NE(status, -1) << "the blocked program runs " << when;
    EXPECT_TRUE(WIFSIGNALED(status)) << when;
  }

  long clock_jumps_told(const fs::path& err) const {
    long n = 0;
    for (const std::string& line : lines_of(err))
      if (line.find("the wall clock moved") != std::string::npos) ++n;
    return n;
  }
};

// The rows of the issue's table (a session keeps its real length whichever
// way the wall clock moves, through a restart and a push of the same session),
// and the helper alone enforcing after the clock moved forward.
TEST_P(WallClockMove, TheSessionKeepsItsRealLength) {
  const ClockMove move = GetParam();
  fake_the_wall_clock();
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  length = std::chrono::minutes(move.session_minutes);
  const std::string body = session_body();
  pushed_at = std::chrono::steady_clock::now();
  ASSERT_THAT(http_post("/session", body), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0) << "the push did not restart the helper";

  // Three seconds in (or later, the helper restart taking its time), the wall
  // clock moves; the window's passes show it within a couple of seconds, and
  // the helper's cache of the file has expired a second later.
  std::this_thread::sleep_until(pushed_at + 3s);
  test::write_file(offset_file, (move.seconds > 0 ? "+" : "") + std::to_string(move.seconds) + "\n");
  const long long moved_ms = move.seconds * 1000;
  ASSERT_TRUE(test::wait_until([&] { return std::llabs(window_offset_ms() - moved_ms) < 60'000; }, 15s))
      << "the window's clock did not move";
  std::this_thread::sleep_for(2s);
  ASSERT_NO_FATAL_FAILURE(expect_strict_with_real_time_left("after the move"));
  EXPECT_TRUE(test::wait_until([&] { return clock_jumps_told(root.path / "window.err") == 1; }, 5s))
      << test::read_text(root.path / "window.err");

  switch (move.then) {
    case AfterMove::nothing:
      break;
    case AfterMove::window_restarted: {
      // Killed; the helper (which still protects) brings a window back, which
      // takes the session's anchor up from the state file.
      window.stop();
      ASSERT_TRUE(test::wait_until([&] {
        const auto pids = windowed_pids(program);
        return pids.size() == 1 && listens_on_bridge_port(pids.front());
      }, 15s)) << "no window came back";
      ASSERT_TRUE(test::wait_until([&] { return std::llabs(window_offset_ms() - moved_ms) < 60'000; }, 15s))
          << "the new window's clock is not moved";
      ASSERT_NO_FATAL_FAILURE(expect_strict_with_real_time_left("in the restarted window"));
      break;
    }
    case AfterMove::pushed_again:
      ASSERT_THAT(http_post("/session", body), HasSubstr("HTTP/1.1 200"));
      ASSERT_NO_FATAL_FAILURE(expect_strict_with_real_time_left("after the same push again"));
      break;
    case AfterMove::window_stopped:
      // The window frozen (its port still accepts): the helper alone scans.
      ASSERT_EQ(kill(window.pid, SIGSTOP), 0);
      expect_dummy_closed("by the helper alone");
      kill(window.pid, SIGCONT);
      break;
  }
  if (move.then != AfterMove::window_stopped) expect_dummy_closed("after the move");

  if (move.seconds < 0) {
    // Strict until one real session length after the push, then idle at once.
    // Each report is placed between the moments it was asked for and answered.
    long long first_idle_ms = -1;
    ASSERT_TRUE(test::wait_until([&] {
      const auto asked = std::chrono::steady_clock::now() - pushed_at;
      const nlohmann::json report = status_report();
      const auto answered = std::chrono::steady_clock::now() - pushed_at;
      if (!report.is_object()) return false;
      if (report["agentMode"] == "idle") {
        first_idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(answered).count();
        return true;
      }
      EXPECT_EQ(report["agentMode"], "strict");
      EXPECT_LT(asked, length + 1s) << "still live past its real end";
      return false;
    }, length + 20s)) << "the session outlived its real length";
    std::cout << "idle " << first_idle_ms << " ms after the push of a " << length.count() << " ms session\n";
    EXPECT_GE(first_idle_ms, length.count() - 1000) << "ended early";
    EXPECT_EQ(status_report()["remainingMs"], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, WallClockMove,
    ::testing::Values(ClockMove{"forward", 7200, 10, AfterMove::nothing},
                      ClockMove{"back", -7200, 1, AfterMove::nothing},
                      ClockMove{"forward_then_window_restarted", 7200, 10, AfterMove::window_restarted},
                      ClockMove{"forward_then_pushed_again", 7200, 10, AfterMove::pushed_again},
                      ClockMove{"forward_then_helper_alone", 7200, 10, AfterMove::window_stopped}),
    [](const auto& info) { return std::string(info.param.name); });
// ---- Protection never waits ----

// A fault that would hold up saving or the window, from its start to its end.
struct Fault {
  const char* name;
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

struct ProtectionUnderFault : QuitProtectionE2E, ::testing::WithParamInterface<Fault> {};

// The page's round trips to the agent, timed from the push to a Stop: the
// slowest, and how many there were.
constexpr const char* kRoundTripScript = R"JS(
let max = 0, n = 0, seen = false;
const end = Date.now() + 180000;
while (Date.now() < end) {
  const t = performance.now();
  const s = await window.__quillavenInvoke('agent_status');
  const ms = performance.now() - t;
  if (s && s.session) seen = true;
  if (seen) { max = Math.max(max, ms); n++; }
  if (seen && s && !s.session) break;
  await new Promise((r) => setTimeout(r, 100));
}
return { max: max, n: n };
)JS";

// During a protected session, while the lock is held by another process, or
// either process is stalled inside a save, or the notification service takes
// calls and never answers: a blocked app launched 5 times, 3 s apart, is
// closed each time within 4 s, the bridge answers within 1 s, the page's round
// trip stays under 1 s, and a Stop takes effect at once. Once the fault ends,
// every block is in the state file and the log exactly once and the Stop stays.
TEST_P(ProtectionUnderFault, BlockingTheBridgeAndTheWindowGoOn) {
  const std::string fault = GetParam().name;
  if (!use_dev_bundle_with_hold()) GTEST_SKIP() << "this build has no dev/Quillaven.app (-DQUILLAVEN_DEV_HOOKS=ON)";
  preload_into_window_and_helper();
  extra_env["QUILLAVEN_TEST_SCRIPT"] = kRoundTripScript;
  TempDir bus_dir;
  Background bus;
  if (fault == "silent-notifications") {
    bus = Background({"dbus-run-session",
                      "--config-file=" + (test::source_dir() / "tests/shell/test-session-bus.conf").string(), "--",
                      "/usr/bin/python3", (test::source_dir() / "tests/shell/notification_recorder.py").string(),
                      bus_dir.path.string(), "--silent"},
                     {}, bus_dir.path / "bus.out", bus_dir.path / "bus.err");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(bus_dir.path / "bus-address"); }, 15s))
        << test::read_text(bus_dir.path / "bus.err");
    extra_env["DBUS_SESSION_BUS_ADDRESS"] = test::read_text(bus_dir.path / "bus-address");
  }
  ASSERT_NO_FATAL_FAILURE(start_window_and_helper());
  ASSERT_THAT(push_session("deadlock", dummy_name), HasSubstr("HTTP/1.1 200"));
  const pid_t helper = settled_helper(standins, started_helper);
  ASSERT_GT(helper, 0) << "the push did not restart the helper";

  // The fault begins.
  Background holder;
  if (fault == "lock-held") {
    holder = Background({"flock", "-x", (state_dir() / "agent-state.lock").string(), "sleep", "600"}, {});
    ASSERT_TRUE(test::wait_until([] { return lock_file(state_dir() / "agent-state.lock", 0ms).busy; }, 10s));
  } else if (fault == "window-stalled-in-save") {
    test::write_file(home.path() / "stall-window-rename", "25");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(home.path() / "rename-stalled"); }, 20s));
  } else if (fault == "helper-stalled-in-save") {
    // The helper saves only while it scans: the window's watcher holds still
    // until the helper's save has stalled, then scans again.
    test::write_file(hold, "");
    test::write_file(home.path() / "stall-state-rename", "25");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(home.path() / "rename-stalled"); }, 20s));
    fs::remove(hold);
  }

  std::set<std::uint32_t> closed;
  for (int launch = 0; launch < 5; ++launch) {
    if (launch > 0) std::this_thread::sleep_for(3s);
    Background& app = start_dummy();
    const auto pid = static_cast<std::uint32_t>(app.pid);
    const int status = app.wait_exit(4s);
    EXPECT_NE(status, -1) << "launch " << launch << " was not closed within 4 s";
    if (status != -1) closed.insert(pid);
    const auto asked = std::chrono::steady_clock::now();
    const nlohmann::json report = status_report();
    const auto answered_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    std::cout << fault << ": launch " << launch << (status != -1 ? " closed" : " NOT closed") << ", /status in "
              << answered_ms << " ms, savePending " << report["savePending"] << "\n";
    EXPECT_LT(answered_ms, 1000) << "launch " << launch;
    EXPECT_TRUE(report.is_object() && report["session"].is_object());
  }
  const auto stop_asked = std::chrono::steady_clock::now();
  EXPECT_THAT(http_post("/stop"), HasSubstr("HTTP/1.1 200"));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, 1s);
  EXPECT_EQ(status_report()["session"], nullptr) << "the stop did not take effect at once";

  // The fault ends.
  holder.stop();
  if (fault == "window-stalled-in-save" || fault == "helper-stalled-in-save") {
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(home.path() / "rename-done"); }, 30s));
  }
  EXPECT_TRUE(test::wait_until([&] { return status_report()["savePending"] == false; }, 10s));
  // Two whole turns of the helper: the Stop stays.
  EXPECT_TRUE(helper_turns_pass(3));
  const auto saved = saved_state();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->activeSession) << "the stop was undone";
  EXPECT_EQ(status_report()["session"], nullptr);
  std::multiset<std::uint32_t> recorded, logged;
  for (const DistractionEvent& e : saved->events)
    if (e.targetType == "app") recorded.insert(e.pid);
  for (const std::string& line : lines_of(event_log_file())) {
    const DistractionEvent e = distraction_event_from_json(parse_json_strict(line));
    if (e.targetType == "app") logged.insert(e.pid);
  }
  EXPECT_EQ(recorded, std::multiset<std::uint32_t>(closed.begin(), closed.end())) << "in the state file";
  EXPECT_EQ(logged, std::multiset<std::uint32_t>(closed.begin(), closed.end())) << "in the event log";

  std::string page;
  EXPECT_TRUE(test::wait_until([&] { return !(page = last_test_report()).empty(); }, 20s))
      << "the page's round trips were not reported";
  std::cout << fault << ": " << page << "\n";
  if (!page.empty()) {
    const auto r = nlohmann::json::parse(page.substr(page.find(' ') + 1), nullptr, false);
    ASSERT_TRUE(r.is_object() && r["ok"] == true) << page;
    EXPECT_GT(r["value"]["n"].get<int>(), 50);
    EXPECT_LT(r["value"]["max"].get<double>(), 1000.0) << "the page waited for the agent";
  }
  EXPECT_TRUE(window.running()) << test::read_text(root.path / "window.err");
}

INSTANTIATE_TEST_SUITE_P(Faults, ProtectionUnderFault,
                         ::testing::Values(Fault{"lock-held"}, Fault{"window-stalled-in-save"},
                                           Fault{"helper-stalled-in-save"}, Fault{"silent-notifications"}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace quillaven
