// One scanner pass against a recorded process list: `ps` and `kill` are
// stand-ins on PATH, so no real process is ever signalled. The pids listed are
// those of sleeping processes of our own (the pass acts only on the user's own
// processes), under the names the listing gives them.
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
using test::snapshot;
using test::state_with;

// No process can have this pid: Linux hands out none above 4194304.
constexpr std::uint32_t kNoSuchPid = 4999001;

// The names and commands of a listing, one row per process.
const std::vector<std::string> kRows = {
    "Slack            /Applications/Slack.app/Contents/MacOS/Slack",
    "Google           Chrome /Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "bash             -bash",
};

// ps prints a listing of real sleeping processes of ours under the rows'
// names (and logs its arguments); kill only logs.
struct StandIns {
  test::PathStandIns path;
  std::vector<test::Background> sleepers;
  std::vector<std::uint32_t> pids;  // of the rows, in order
  explicit StandIns(const std::vector<std::string>& rows = kRows) {
    std::string listing = "      1 launchd          /sbin/launchd\n";
    for (const std::string& row : rows) {
      test::Background& sleeper = sleepers.emplace_back(std::vector<std::string>{"/bin/sleep", "60"},
                                                        std::map<std::string, std::string>{});
      pids.push_back(static_cast<std::uint32_t>(sleeper.pid));
      listing += std::to_string(pids.back()) + " " + row + "\n";
      if (pids.size() == 1) listing += "garbage line\n";
    }
    test::write_file(path.dir.path / "ps-output.txt", listing);
    path.add_recorder("ps", 0, "cat '" + (path.dir.path / "ps-output.txt").string() + "'\n");
    path.add_recorder("kill");
  }
};

// One recorded kill run: the signal, then the pids, tab-separated.
std::string kill_call(const char* signal, const std::vector<std::uint32_t>& pids) {
  std::string line = signal;
  for (std::uint32_t pid : pids) line += "\t" + std::to_string(pid);
  return line;
}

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
    const AgentState after = snapshot(agent);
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

// A listing that could not be made is not a clear machine: "scan-failed",
// saved, nothing signalled or recorded.
TEST(ScanPass, NoListingIsAFailedScan) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ps prints nothing", ""},
      {"ps fails with nothing", "exit 1\n"},
      {"ps prints only unreadable lines", "echo 'ps: no permission'; echo 'abc Slack'\n"},
  };
  for (const auto& [what, ps_body] : cases) {
    SCOPED_TRACE(what);
    test::TempHome home;
    test::PathStandIns path;
    path.add_script("ps", ps_body);
    path.add_recorder("kill");
    SharedAgent agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule("Slack")}));
    scan_processes(agent);
    const AgentState s = snapshot(agent);
    EXPECT_EQ(s.lastAction, "scan-failed");
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(test::saved_state(), s);
    EXPECT_TRUE(path.calls("kill").empty());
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

TEST(ScanPass, EnforcingSignalsEveryMatchedProcessOnceAndDeduplicatesEvents) {
  test::TempHome home;
  StandIns stand_ins;
  const std::uint32_t slack = stand_ins.pids[0];
  // Both rules match the same process: recorded once per rule, signalled once
  // per pass.
  SharedAgent agent =
      make_shared_agent(state_with(live_session("s-1", "standard"), {rule("Slack"), rule("Chat", {"Slack"})}));
  scan_processes(agent);

  const std::vector<std::string> one_pass = {kill_call("-TERM", {slack}), kill_call("-KILL", {slack})};
  EXPECT_EQ(stand_ins.path.calls("kill"), one_pass);
  AgentState s = snapshot(agent);
  EXPECT_EQ(s.lastAction, "matched-2");
  ASSERT_EQ(s.events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const DistractionEvent& e = s.events[i];
    EXPECT_EQ(e.sessionId, "s-1");
    EXPECT_EQ(e.targetType, "app");
    EXPECT_EQ(e.targetName, i == 0 ? "Slack" : "Chat");  // always the rule's label
    EXPECT_EQ(e.rawValue, "Slack");
    EXPECT_EQ(e.pid, slack);
    EXPECT_EQ(e.action, "closed");
    EXPECT_TRUE(e.id.starts_with("event-") && e.id.ends_with("-" + std::to_string(slack))) << e.id;
    const std::string id_time = e.id.substr(6, e.id.size() - 6 - std::to_string(slack).size() - 1);
    EXPECT_LE(std::stoull(id_time), std::stoull(e.createdAt));
  }
  EXPECT_EQ(test::event_log_lines(), (std::vector<std::string>{to_compact(s.events[0]), to_compact(s.events[1])}));

  // Same process again: signalled and counted, but no new event.
  scan_processes(agent);
  EXPECT_EQ(stand_ins.path.calls("kill").size(), 4u);
  s = snapshot(agent);
  EXPECT_EQ(s.lastAction, "matched-2");
  EXPECT_EQ(s.events.size(), 2u);
  EXPECT_EQ(test::event_log_lines().size(), 2u);
  EXPECT_EQ(test::saved_state(), s);
}

// An app of several processes, as chat apps and browsers are: the main
// executable and helpers inside its bundle.
const std::vector<std::string> kAppRows = {
    "Slack            /Applications/Slack.app/Contents/MacOS/Slack",
    "Slack            Helper /Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper",
    "Google           Chrome /Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "Google           Chrome Helper /Applications/Google Chrome.app/Contents/Frameworks/Google Chrome "
    "Helper.app/Contents/MacOS/Google Chrome Helper",
    "bash             -bash",
};

struct BatchCase {
  std::string what;
  std::optional<std::string> force_level;
  std::vector<AppRule> rules;
  std::vector<std::pair<std::string, size_t>> earlier;  // events already there: (label, row)
  std::vector<std::pair<std::string, size_t>> recorded;  // new events, in order: (label, row)
  std::vector<size_t> signalled;                          // rows, in the order kill lists them
  std::string last_action;
};

// Events, their order and lastAction as the pass has always left them; the
// signals in one `kill -TERM` and one `kill -KILL` run per pass, each listing
// every matched process once.
TEST(ScanPass, OneBatchOfSignalsPerPass) {
  const std::vector<BatchCase> cases = {
      {"no match", "standard", {rule("Zoom")}, {}, {}, {}, "active-clear"},
      {"one match", "standard", {rule("bash")}, {}, {{"bash", 4}}, {4}, "matched-1"},
      {"several across two rules",
       "standard",
       {rule("Slack"), rule("Google Chrome")},
       {},
       {{"Slack", 0}, {"Slack", 1}, {"Google Chrome", 2}, {"Google Chrome", 3}},
       {0, 1, 2, 3},
       "matched-4"},
      {"rules outer, processes inner",
       "deadlock",
       {rule("Google Chrome"), rule("Shell", {"bash"}), rule("Slack")},
       {},
       {{"Google Chrome", 2}, {"Google Chrome", 3}, {"Shell", 4}, {"Slack", 0}, {"Slack", 1}},
       {2, 3, 4, 0, 1},
       "matched-5"},
      {"one process, two rules",
       "standard",
       {rule("bash"), rule("Shell", {"bash"})},
       {},
       {{"bash", 4}, {"Shell", 4}},
       {4},
       "matched-2"},
      {"de-duplicated", "standard", {rule("Slack")}, {{"Slack", 0}}, {{"Slack", 1}}, {0, 1}, "matched-2"},
      {"only recorded", std::nullopt, {rule("Slack"), rule("Shell", {"bash"})}, {},
       {{"Slack", 0}, {"Slack", 1}, {"Shell", 4}}, {}, "matched-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    StandIns stand_ins(kAppRows);
    AgentState initial = state_with(live_session("s-1", c.force_level), c.rules);
    for (const auto& [label, row] : c.earlier) initial.events.push_back(event("s-1", label, stand_ins.pids[row]));
    SharedAgent agent = make_shared_agent(initial);

    scan_processes(agent);

    const AgentState s = snapshot(agent);
    EXPECT_EQ(s.lastAction, c.last_action);
    ASSERT_EQ(s.events.size(), c.earlier.size() + c.recorded.size());
    std::vector<std::string> logged;
    for (size_t i = 0; i < c.recorded.size(); ++i) {
      const DistractionEvent& e = s.events[c.earlier.size() + i];
      EXPECT_EQ(e.targetName, c.recorded[i].first);
      EXPECT_EQ(e.pid, stand_ins.pids[c.recorded[i].second]);
      EXPECT_EQ(e.rawValue, kAppRows[c.recorded[i].second].substr(0, kAppRows[c.recorded[i].second].find(' ')));
      EXPECT_EQ(e.action, c.force_level ? "closed" : "detected");
      logged.push_back(to_compact(e));
    }
    EXPECT_EQ(test::event_log_lines(), logged);
    EXPECT_EQ(test::saved_state(), s);

    std::vector<std::uint32_t> pids;
    for (size_t row : c.signalled) pids.push_back(stand_ins.pids[row]);
    const std::vector<std::string> kills =
        pids.empty() ? std::vector<std::string>{}
                     : std::vector<std::string>{kill_call("-TERM", pids), kill_call("-KILL", pids)};
    EXPECT_EQ(stand_ins.path.calls("kill"), kills);
  }
}

struct DedupCase {
  std::string what;
  std::string session_id;
  bool other_pid;        // the earlier event names another process
  size_t newer_events;  // unrelated events after the earlier one
  bool recorded;
};

TEST(ScanPass, DeduplicationLooksAtTheTwentyNewestEvents) {
  const std::vector<DedupCase> cases = {
      {"20th newest", "s-1", false, 19, false},
      {"21st newest", "s-1", false, 20, true},
      {"other session", "s-0", false, 0, true},
      {"other pid", "s-1", true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempHome home;
    StandIns stand_ins;
    AgentState initial = state_with(live_session("s-1", std::nullopt), {rule("Slack")});
    initial.events.push_back(event(c.session_id, "Slack", c.other_pid ? kNoSuchPid : stand_ins.pids[0]));
    for (size_t i = 0; i < c.newer_events; ++i) initial.events.push_back(event("s-1", "Other", 7));
    SharedAgent agent = make_shared_agent(initial);
    scan_processes(agent);
    const AgentState s = snapshot(agent);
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
  StandIns stand_ins;
  const auto dir = stand_ins.path.dir.path;
  stand_ins.path.add_recorder("kill", 0,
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
  EXPECT_FALSE(is_exempt_process(kNoSuchPid));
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
  const AgentState s = snapshot(agent);
  EXPECT_EQ(s.lastAction, "active-clear");
  EXPECT_TRUE(s.events.empty());
  EXPECT_TRUE(path.calls("kill").empty());
}

}  // namespace
}  // namespace quillaven
