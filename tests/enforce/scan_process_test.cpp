// Real processes, real `ps` and real `kill`: a copy of sleep under a name that
// nothing else on the machine carries is started, scanned and (maybe) ended.
#include <gtest/gtest.h>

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
#include "enforce/scanner.h"
#include "scan_fixture.h"

namespace quillaven {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::live_session;
using test::rule;
using test::state_with;

// A sleeping copy of sleep; the name fits ps's 15-character accounting name.
struct Dummy {
  test::TempDir dir;
  std::string name = test::unique_name("qv-dummy-");
  test::Background process;
  Dummy() : process({test::copy_sleep(dir.path, name).string(), "60"}, {}) {}
};

AgentState snapshot(const SharedAgent& agent) {
  return with_state(agent, [](AgentState& s) { return s; });
}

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

TEST(ScanRealProcess, MissingPsMeansNothingMatched) {
  test::TempHome home;
  test::TempDir empty_bin;
  Dummy dummy;
  SharedAgent agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule(dummy.name)}));
  {
    test::ScopedEnv path("PATH", empty_bin.path.string());
    scan_processes(agent);
  }
  const AgentState s = snapshot(agent);
  EXPECT_EQ(s.lastAction, "active-clear");
  EXPECT_TRUE(s.events.empty());
  EXPECT_EQ(test::saved_state(), s);
  EXPECT_FALSE(fs::exists(event_log_file()));
  EXPECT_TRUE(dummy.process.running());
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
