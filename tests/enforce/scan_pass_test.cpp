// One scanner pass against a recorded process list: `ps` and `kill` are
// stand-ins on PATH, so no real process is ever signalled. The pids lie above
// the largest pid Linux can hand out.
#include <gtest/gtest.h>

#include <functional>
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
using test::event;
using test::live_session;
using test::rule;
using test::state_with;

constexpr std::uint32_t kSlackPid = 4999001;

const char* const kPsOutput =
    "      1 launchd          /sbin/launchd\n"
    "4999001 Slack            /Applications/Slack.app/Contents/MacOS/Slack\n"
    "4999002 Google           Chrome /Applications/Google Chrome.app/Contents/MacOS/Google Chrome\n"
    "garbage line\n"
    "4999003 bash             -bash\n";

// ps prints kPsOutput (and logs its arguments); kill only logs.
struct StandIns {
  test::PathStandIns path;
  StandIns() {
    test::write_file(path.dir.path / "ps-output.txt", kPsOutput);
    path.add_recorder("ps", 0, "cat '" + (path.dir.path / "ps-output.txt").string() + "'\n");
    path.add_recorder("kill");
  }
};

std::string kill_call(const char* signal, std::uint32_t pid) { return std::string(signal) + "\t" + std::to_string(pid); }

struct OutcomeCase {
  std::string what;
  std::function<AgentState()> state;
  std::string last_action;
  bool saved;
  bool ps_run;
};

TEST(ScanPass, OutcomeTable) {
  const auto expired = [] {
    AgentState s = state_with(live_session("s-1", "standard"), {rule("Slack")});
    s.activeSession->endAt = now_ms();  // equal to the pass's time at the latest: expired
    return s;
  };
  const std::vector<OutcomeCase> cases = {
      {"no session", [] { return AgentState{}; }, "idle", false, false},
      {"session over", expired, "session-expired", true, false},
      {"no rules", [] { return state_with(live_session("s-1", "standard"), {}); }, "active-no-app-rules", false,
       false},
      {"nothing matches", [] { return state_with(live_session("s-1", "standard"), {rule("Zoom")}); },
       "active-clear", true, true},
      {"one match", [] { return state_with(live_session("s-1", "standard"), {rule("Slack")}); }, "matched-1",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    StandIns stand_ins;
    SharedAgent agent = make_shared_agent(c.state());
    const TimeMs before = now_ms();
    scan_processes(agent);
    const AgentState after = with_state(agent, [](AgentState& s) { return s; });
    EXPECT_EQ(after.lastAction, c.last_action);
    ASSERT_TRUE(after.lastScan);
    EXPECT_GE(*after.lastScan, before);
    EXPECT_EQ(test::state_saved(), c.saved);
    if (c.saved) {
      EXPECT_EQ(test::saved_state(), after);
    }
    EXPECT_EQ(stand_ins.path.calls("ps").size(), c.ps_run ? 1u : 0u);
    if (c.ps_run) {
      EXPECT_EQ(stand_ins.path.calls("ps")[0], "-axo\tpid=,ucomm=,command=");
    }
  }
}

TEST(ScanPass, ExpiryDropsSessionKeepsSceneAndRulesRecordsNothing) {
  test::TempHome home;
  StandIns stand_ins;
  AgentState initial = state_with(live_session("s-1", "deadlock"), {rule("Slack")});
  initial.scene = SceneInfo{std::nullopt, "Deep Work", 25, std::nullopt, std::nullopt};
  initial.activeSession->endAt = now_ms() - 1000;
  SharedAgent agent = make_shared_agent(initial);
  scan_processes(agent);
  const AgentState saved = test::saved_state();
  EXPECT_FALSE(saved.activeSession);
  EXPECT_FALSE(saved.enforce);
  EXPECT_EQ(saved.lastAction, "session-expired");
  EXPECT_EQ(saved.scene, initial.scene);
  EXPECT_EQ(saved.appRules, initial.appRules);
  EXPECT_TRUE(saved.events.empty());
  EXPECT_TRUE(test::event_log_lines().empty());
  EXPECT_TRUE(stand_ins.path.calls("kill").empty());
}

TEST(ScanPass, EnforcingSignalsEveryPairAndDeduplicatesEvents) {
  test::TempHome home;
  StandIns stand_ins;
  // Both rules match the same process: signalled and recorded once per rule.
  SharedAgent agent =
      make_shared_agent(state_with(live_session("s-1", "standard"), {rule("Slack"), rule("Chat", {"Slack"})}));
  scan_processes(agent);

  const std::vector<std::string> one_pass = {kill_call("-TERM", kSlackPid), kill_call("-KILL", kSlackPid),
                                             kill_call("-TERM", kSlackPid), kill_call("-KILL", kSlackPid)};
  EXPECT_EQ(stand_ins.path.calls("kill"), one_pass);
  AgentState s = with_state(agent, [](AgentState& st) { return st; });
  EXPECT_EQ(s.lastAction, "matched-2");
  ASSERT_EQ(s.events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const DistractionEvent& e = s.events[i];
    EXPECT_EQ(e.sessionId, "s-1");
    EXPECT_EQ(e.targetType, "app");
    EXPECT_EQ(e.targetName, i == 0 ? "Slack" : "Chat");  // always the rule's label
    EXPECT_EQ(e.rawValue, "Slack");
    EXPECT_EQ(e.pid, kSlackPid);
    EXPECT_EQ(e.action, "closed");
    EXPECT_TRUE(e.id.starts_with("event-") && e.id.ends_with("-" + std::to_string(kSlackPid))) << e.id;
    const std::string id_time = e.id.substr(6, e.id.size() - 6 - std::to_string(kSlackPid).size() - 1);
    EXPECT_LE(std::stoull(id_time), std::stoull(e.createdAt));
  }
  EXPECT_EQ(test::event_log_lines(), (std::vector<std::string>{to_compact(s.events[0]), to_compact(s.events[1])}));

  // Same process again: signalled and counted, but no new event.
  scan_processes(agent);
  EXPECT_EQ(stand_ins.path.calls("kill").size(), 8u);
  s = with_state(agent, [](AgentState& st) { return st; });
  EXPECT_EQ(s.lastAction, "matched-2");
  EXPECT_EQ(s.events.size(), 2u);
  EXPECT_EQ(test::event_log_lines().size(), 2u);
  EXPECT_EQ(test::saved_state(), s);
}

struct DedupCase {
  std::string what;
  std::string session_id;
  std::uint32_t pid;
  size_t newer_events;  // unrelated events after the earlier one
  bool recorded;
};

TEST(ScanPass, DeduplicationLooksAtTheTwentyNewestEvents) {
  const std::vector<DedupCase> cases = {
      {"20th newest", "s-1", kSlackPid, 19, false},
      {"21st newest", "s-1", kSlackPid, 20, true},
      {"other session", "s-0", kSlackPid, 0, true},
      {"other pid", "s-1", kSlackPid + 100, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    StandIns stand_ins;
    AgentState initial = state_with(live_session("s-1", std::nullopt), {rule("Slack")});
    initial.events.push_back(event(c.session_id, "Slack", c.pid));
    for (size_t i = 0; i < c.newer_events; ++i) initial.events.push_back(event("s-1", "Other", 7));
    SharedAgent agent = make_shared_agent(initial);
    scan_processes(agent);
    const AgentState s = with_state(agent, [](AgentState& st) { return st; });
    EXPECT_EQ(s.lastAction, "matched-1");
    EXPECT_EQ(s.events.size(), initial.events.size() + (c.recorded ? 1 : 0));
    EXPECT_EQ(test::event_log_lines().size(), c.recorded ? 1u : 0u);
    EXPECT_TRUE(stand_ins.path.calls("kill").empty());  // debug mode only records
  }
}

// The lock is free while kill runs; what other threads change meanwhile
// survives, and the pass finishes with its own copy of the session.
TEST(ScanPass, LockIsFreeWhileSignallingAndOtherChangesSurvive) {
  test::TempHome home;
  test::PathStandIns path;
  const auto dir = path.dir.path;
  test::write_file(dir / "ps-output.txt", kPsOutput);
  path.add_recorder("ps", 0, "cat '" + (dir / "ps-output.txt").string() + "'\n");
  path.add_recorder("kill", 0,
                    "if [ \"$1\" = -TERM ]; then : > '" + (dir / "term").string() +
                        "'; i=0; while [ ! -f '" + (dir / "go").string() +
                        "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; fi\n");
  SharedAgent agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule("Slack")}));

  std::thread pass([agent]() mutable { scan_processes(agent); });
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir / "term"); }, 5s));
  const bool lock_free = agent.inner->mutex.try_lock();
  if (lock_free) agent.inner->mutex.unlock();
  const SceneInfo scene{std::string("scene-2"), "Reading", std::nullopt, std::nullopt, std::nullopt};
  with_state(agent, [&](AgentState& s) {
    s.activeSession = live_session("s-2", "standard");
    s.scene = scene;
  });
  test::write_file(dir / "go", "");
  pass.join();

  EXPECT_TRUE(lock_free);
  const AgentState s = test::saved_state();
  EXPECT_EQ(s.activeSession->id, "s-2");
  EXPECT_EQ(s.scene, scene);
  EXPECT_EQ(s.lastAction, "matched-1");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].sessionId, "s-1");
}

TEST(ScanPass, ExemptPids) {
  EXPECT_TRUE(is_exempt_process(0));
  EXPECT_TRUE(is_exempt_process(static_cast<std::uint32_t>(getpid())));
  EXPECT_TRUE(is_exempt_process(2147483648u));  // kill would read it as a negative pid
  EXPECT_TRUE(is_exempt_process(4294967295u));  // ... and this one as -1, every process
  EXPECT_FALSE(is_exempt_process(kSlackPid));
}

TEST(ScanPass, ExemptPidsAreNeitherSignalledNorRecordedNorCounted) {
  test::TempHome home;
  test::PathStandIns path;
  test::write_file(path.dir.path / "ps-output.txt",
                   "0 kernel_task\n4294967295 kernel_task\n" + std::to_string(getpid()) + " kernel_task\n");
  path.add_recorder("ps", 0, "cat '" + (path.dir.path / "ps-output.txt").string() + "'\n");
  path.add_recorder("kill");
  SharedAgent agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule("kernel_task")}));
  scan_processes(agent);
  const AgentState s = with_state(agent, [](AgentState& st) { return st; });
  EXPECT_EQ(s.lastAction, "active-clear");
  EXPECT_TRUE(s.events.empty());
  EXPECT_TRUE(path.calls("kill").empty());
}

}  // namespace
}  // namespace quillaven
