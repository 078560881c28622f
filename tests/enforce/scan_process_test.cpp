// Real processes, real `ps` and real `kill`: a copy of sleep under a name that
// nothing else on the machine carries is started, scanned and (maybe) ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/agent_mode.h"
#include "core/store.h"
#include "enforce/process_watch.h"
#include "enforce/scanner.h"
#include "scan_fixture.h"
#include "sys/process_table.h"

namespace quillaven {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Dummy;
using test::live_session;
using test::rule;
using test::snapshot;
using test::state_with;

TEST(ScanRealProcess, StandardModeEndsTheProcessAndRecordsOneClosedEvent) {
  test::TempHome home;
  Dummy dummy;
  ASSERT_GT(dummy.process.pid, 0);
  const auto pid = static_cast<std::uint32_t>(dummy.process.pid);
  SharedAgent agent = make_shared_agent(state_with(live_session("s-real", "standard"), {rule(dummy.name)}));

  scan_processes(agent);

  const int status = dummy.process.wait_exit(5s);  // reaps it
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFSIGNALED(status));
  const AgentState s = snapshot(agent);
  EXPECT_EQ(s.lastAction, "matched-1");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].action, "closed");
  EXPECT_EQ(s.events[0].pid, pid);
  EXPECT_EQ(s.events[0].targetName, dummy.name);
  EXPECT_EQ(s.events[0].rawValue, dummy.name);
  EXPECT_EQ(s.events[0].sessionId, "s-real");
  EXPECT_EQ(test::event_log_lines(), std::vector<std::string>{to_compact(s.events[0])});
  EXPECT_EQ(test::saved_state(), s);
}

TEST(ScanRealProcess, DebugModeLeavesTheProcessAndRecordsItOnce) {
  test::TempHome home;
  Dummy dummy;
  SharedAgent agent = make_shared_agent(state_with(live_session("s-debug", std::nullopt), {rule(dummy.name)}));
  ASSERT_EQ(agent_mode(live_session("s-debug", std::nullopt)), "debug");

  for (int pass = 0; pass < 3; ++pass) {
    scan_processes(agent);
    EXPECT_EQ(snapshot(agent).lastAction, "matched-1");
  }

  EXPECT_TRUE(dummy.process.running());
  const AgentState s = snapshot(agent);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].action, "detected");
  EXPECT_EQ(s.events[0].pid, static_cast<std::uint32_t>(dummy.process.pid));
  EXPECT_EQ(test::event_log_lines().size(), 1u);
  EXPECT_EQ(test::saved_state(), s);
}

TEST(ScanRealProcess, EventListKeepsTheNewestTwoHundred) {
  for (const size_t before : {199u, 200u, 201u}) {  // 201: an abandon appends without trimming
    SCOPED_TRACE(before);
    test::TempHome home;
    Dummy dummy;
    AgentState initial = state_with(live_session("s-cap", std::nullopt), {rule(dummy.name)});
    for (size_t i = 0; i < before; ++i)
      initial.events.push_back(test::event("s-old", "Old", 7, "event-" + std::to_string(i)));
    SharedAgent agent = make_shared_agent(initial);

    scan_processes(agent);

    const AgentState s = snapshot(agent);
    ASSERT_EQ(s.events.size(), 200u);
    const size_t dropped = before + 1 - 200;
    EXPECT_EQ(s.events.front().id, "event-" + std::to_string(dropped));
    EXPECT_EQ(s.events.back().sessionId, "s-cap");
    EXPECT_EQ(test::saved_state().events, s.events);
    EXPECT_EQ(test::event_log_lines().size(), 1u);
  }
}

TEST(ScanRealProcess, MissingPsIsAFailedScan) {
  test::TempHome home;
  test::TempDir empty_bin;
  Dummy dummy;
  SharedAgent agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule(dummy.name)}));
  {
    test::ScopedEnv path("PATH", empty_bin.path.string());
    scan_processes(agent);
  }
  const AgentState s = snapshot(agent);
  EXPECT_EQ(s.lastAction, "scan-failed");
  EXPECT_TRUE(s.events.empty());
  EXPECT_EQ(test::saved_state(), s);
  EXPECT_FALSE(fs::exists(event_log_file()));
  EXPECT_TRUE(dummy.process.running());
}

// An app of eight processes (its main executable and seven helpers inside its
// bundle, as chat apps and browsers are) is gone after one pass.
TEST(ScanRealProcess, EveryProcessOfAnAppIsGoneAfterOnePass) {
  test::TempHome home;
  test::TempDir dir;
  const std::string app = test::unique_name("QvChat");
  const fs::path contents = dir.path / (app + ".app") / "Contents";
  std::vector<test::Background> processes;
  fs::create_directories(contents / "MacOS");
  processes.emplace_back(std::vector<std::string>{test::copy_sleep(contents / "MacOS", app).string(), "60"},
                         std::map<std::string, std::string>{});
  for (int i = 1; i <= 7; ++i) {
    const std::string helper = app + " Helper " + std::to_string(i);
    const fs::path macos = contents / "Frameworks" / (helper + ".app") / "Contents" / "MacOS";
    fs::create_directories(macos);
    processes.emplace_back(std::vector<std::string>{test::copy_sleep(macos, helper).string(), "60"},
                           std::map<std::string, std::string>{});
  }
  for (auto& p : processes) ASSERT_GT(p.pid, 0);
  SharedAgent agent = make_shared_agent(state_with(live_session("s-app", "standard"), {rule(app)}));

  scan_processes(agent);

  for (auto& p : processes) {
    const pid_t pid = p.pid;
    EXPECT_NE(p.wait_exit(5s), -1) << pid << " still running";
  }
  const AgentState s = snapshot(agent);
  EXPECT_EQ(s.lastAction, "matched-8");
  EXPECT_EQ(s.events.size(), 8u);
}

// A process of another user that a rule names is not ours: neither signalled,
// recorded nor counted, while our own of the same name is ended as usual.
TEST(ScanRealProcess, AnotherUsersProcessIsLeftAlone) {
  if (getuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv missing";
  if (!fs::exists("/proc/self/comm")) GTEST_SKIP() << "reads the process's name in /proc";
  test::TempHome home;
  test::TempDir dir;
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const std::string name = test::unique_name("qv-other-");
  const fs::path program = test::copy_sleep(dir.path, name);
  fs::permissions(program, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  test::Background theirs({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program.string(),
                           "60"},
                          {});
  ASSERT_TRUE(test::wait_until([&] { return process_user(static_cast<std::uint32_t>(theirs.pid)) == 65534u &&
                                            test::read_text("/proc/" + std::to_string(theirs.pid) + "/comm")
                                                .starts_with(name); },
                               5s));
  test::Background ours({program.string(), "60"}, {});
  ASSERT_GT(ours.pid, 0);
  EXPECT_FALSE(runs_for_our_user(static_cast<std::uint32_t>(theirs.pid)));
  EXPECT_TRUE(runs_for_our_user(static_cast<std::uint32_t>(ours.pid)));

  SharedAgent agent = make_shared_agent(state_with(live_session("s-other", "deadlock"), {rule(name)}));
  scan_processes(agent);

  EXPECT_NE(ours.wait_exit(5s), -1) << "our own process was left running";
  EXPECT_TRUE(theirs.running());
  const AgentState s = snapshot(agent);
  EXPECT_EQ(s.lastAction, "matched-1");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_NE(s.events[0].pid, static_cast<std::uint32_t>(theirs.pid));
  EXPECT_EQ(test::event_log_lines().size(), 1u);
  // Nor does it wake the watch between passes.
  ProcessWatch watch;
  EXPECT_FALSE(look_for_new_processes(watch, agent));
  EXPECT_TRUE(std::find(watch.to_read.begin(), watch.to_read.end(), static_cast<std::uint32_t>(theirs.pid)) !=
              watch.to_read.end());
}

#ifdef __linux__
// Runs only as the child of the self-protection test: a second process of this
// very program, as the helper is of the windowed agent.
TEST(ScanSelfChild, SleepsWhenAsked) {
  if (!std::getenv("QV_ENFORCE_SELF_CHILD")) GTEST_SKIP() << "only as a child of ScanSelfProtection";
  std::this_thread::sleep_for(60s);
}

// Renames the calling (main) thread, and so the process as ps lists it.
struct ScopedProcessName {
  char old[16] = {};
  explicit ScopedProcessName(const std::string& name) {
    prctl(PR_GET_NAME, old, 0, 0, 0);
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  }
  ~ScopedProcessName() { prctl(PR_SET_NAME, old, 0, 0, 0); }
};

TEST(ScanSelfProtection, NeverSignalsItselfNorItsOwnProgram) {
  test::TempHome home;
  test::TempDir dir;
  const std::string name = test::unique_name("qv-self-");
  // A link to this test program under the name: ps lists the child as `name`,
  // while its executable is ours.
  const fs::path own_program = fs::read_symlink("/proc/self/exe");
  fs::create_symlink(own_program, dir.path / name);
  test::Background sibling({(dir.path / name).string(), "--gtest_filter=ScanSelfChild.SleepsWhenAsked"},
                           {{"QV_ENFORCE_SELF_CHILD", "1"}});
  ASSERT_GT(sibling.pid, 0);
  // A stranger with the same name is ended as usual.
  test::TempDir stranger_dir;
  test::Background stranger({test::copy_sleep(stranger_dir.path, name).string(), "60"}, {});
  ScopedProcessName renamed(name);

  SharedAgent agent = make_shared_agent(state_with(live_session("s-self", "deadlock"), {rule(name)}));
  scan_processes(agent);

  EXPECT_NE(stranger.wait_exit(5s), -1) << "the stranger was left running; " << to_compact(snapshot(agent));
  EXPECT_TRUE(sibling.running());
  const AgentState s = snapshot(agent);
  EXPECT_EQ(s.lastAction, "matched-1");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_NE(s.events[0].pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_NE(s.events[0].pid, static_cast<std::uint32_t>(sibling.pid));
}

#endif  // __linux__

TEST(Watcher, FirstPassComesAfterTheWatcherPeriod) {
  test::TempHome home;
  // No session: the passes touch nothing but this agent's memory. The thread
  // is never stopped by design; it ends with this test process.
  SharedAgent agent = make_shared_agent(AgentState{});
  const TimeMs started = now_ms();
  start_watcher(agent);
  ASSERT_TRUE(test::wait_until([&] { return snapshot(agent).lastScan.has_value(); }, 10s));
  const AgentState s = snapshot(agent);
  EXPECT_GE(*s.lastScan - started, 1500u);
  EXPECT_EQ(s.lastAction, "idle");
  EXPECT_FALSE(test::state_saved());
}

}  // namespace
}  // namespace quillaven
