// The watch between passes: looks made by hand against real processes, then
// the window's watcher and the real helper catching a blocked program started
// just after a pass, before the next pass would have come.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/agent_mode.h"
#include "core/store.h"
#include "enforce/process_watch.h"
#include "enforce/scan_mark.h"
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

bool holds(const std::vector<std::uint32_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(pid)) != pids.end();
}

TEST(ProcessWatch, LooksOnlyWhileASessionIsEnforced) {
  const auto ended = [] {
    AgentState s = state_with(live_session("s-1", "standard"), {rule("qv-never")});
    s.activeSession->endAt = now_ms() - 1;
    return s;
  };
  const std::vector<std::pair<std::string, std::function<AgentState()>>> cases = {
      {"no session", [] { return AgentState{}; }},
      {"session over", ended},
      {"no rules", [] { return state_with(live_session("s-1", "standard"), {}); }},
      {"only recording", [] { return state_with(live_session("s-1", std::nullopt), {rule("qv-never")}); }},
  };
  for (const auto& [what, state] : cases) {
    SCOPED_TRACE(what);
    SharedAgent agent = make_shared_agent(state());
    ProcessWatch watch;
    EXPECT_FALSE(session_is_watched(snapshot(agent)));
    EXPECT_FALSE(look_for_new_processes(watch, agent));
    EXPECT_TRUE(watch.known.empty()) << "the process list was read";
  }
  EXPECT_TRUE(session_is_watched(state_with(live_session("s-1", "deadlock"), {rule("qv-never")})));
}

// Names are read for new pids only (twice: at the look that first finds them
// and at the next one, when they have a name of their own), and a match counts
// once.
TEST(ProcessWatch, ReadsNewProcessesOnlyAndFindsABlockedOneOnce) {
  const std::string name = test::unique_name("qv-watch-");
  SharedAgent agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule(name)}));
  ProcessWatch watch;
  EXPECT_FALSE(look_for_new_processes(watch, agent));  // everything is new once; nothing is named
  EXPECT_TRUE(holds(watch.known, getpid()));

  Dummy other;
  EXPECT_FALSE(look_for_new_processes(watch, agent));
  EXPECT_TRUE(holds(watch.to_read, other.process.pid));
  EXPECT_FALSE(look_for_new_processes(watch, agent));
  EXPECT_TRUE(holds(watch.to_read, other.process.pid)) << "a new process is read once more at the next look";
  EXPECT_FALSE(look_for_new_processes(watch, agent));
  EXPECT_FALSE(holds(watch.to_read, other.process.pid)) << "a known process was read again";
  EXPECT_FALSE(holds(watch.to_read, getpid()));

  Dummy blocked;
  agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule(blocked.name)}));
  EXPECT_TRUE(look_for_new_processes(watch, agent));
  EXPECT_FALSE(look_for_new_processes(watch, agent)) << "a match counts once";
  EXPECT_FALSE(holds(watch.to_read, blocked.process.pid));
  EXPECT_TRUE(blocked.process.running()) << "the watch signals nothing";
}

// A process seen between fork and exec still shows its parent's names; it is
// found at the next look, once it runs the blocked program.
TEST(ProcessWatch, FindsAProcessFirstSeenBeforeItsExec) {
  test::TempDir dir;
  const std::string name = test::unique_name("qv-late-");
  const fs::path program = test::copy_sleep(dir.path, name);
  const fs::path go = dir.path / "go";
  // The program's path comes through the environment: in the arguments, it
  // would name the blocked program before the exec.
  test::Background late({"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; exec \"$QV_LATE\" 60", "sh",
                         go.string()},
                        {{"QV_LATE", program.string()}});
  ASSERT_GT(late.pid, 0);
  SharedAgent agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule(name)}));
  ProcessWatch watch;
  EXPECT_FALSE(look_for_new_processes(watch, agent));
  ASSERT_TRUE(holds(watch.known, late.pid));
  test::write_file(go, "");
  const fs::path comm = "/proc/" + std::to_string(late.pid) + "/comm";
  ASSERT_TRUE(test::wait_until([&] { return test::read_text(comm).starts_with(name); }, 5s));
  EXPECT_TRUE(look_for_new_processes(watch, agent));
}

// A fork that has not exec'd yet (it shows its parent's short name) is read
// again at every look until it has a name of its own, for a period at most:
// found at the first look after its exec, however many looks came before.
TEST(ProcessWatch, ReadsAForkAgainUntilItExecs) {
  test::TempDir dir;
  const std::string name = test::unique_name("qv-fork-");
  const fs::path program = test::copy_sleep(dir.path, name);
  const fs::path go = dir.path / "go";
  // The subshell is a fork of sh that execs only once told to.
  test::Background parent({"/bin/sh", "-c", "( while [ ! -e \"$1\" ]; do sleep 0.01; done; exec \"$QV_LATE\" 60 ) & wait",
                           "sh", go.string()},
                          {{"QV_LATE", program.string()}});
  ASSERT_GT(parent.pid, 0);
  SharedAgent agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule(name)}));
  ProcessWatch watch;
  // The subshell: the process whose parent is sh.
  const auto child_of = [](pid_t pid) -> pid_t {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = test::read_text(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 4 < stat.size() && std::atoi(stat.c_str() + close + 4) == pid)
        return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    }
    return -1;
  };
  pid_t fork = -1;
  ASSERT_TRUE(test::wait_until([&] { return (fork = child_of(parent.pid)) > 0; }, 5s));
  EXPECT_FALSE(look_for_new_processes(watch, agent));
  for (int i = 0; i < kFreshRereads - 1; ++i) EXPECT_FALSE(look_for_new_processes(watch, agent));
  EXPECT_TRUE(holds(watch.to_read, fork)) << "the fork is no longer read";
  test::write_file(go, "");
  ASSERT_TRUE(test::wait_until([&] {
    for (const auto& entry : fs::directory_iterator("/proc"))
      if (test::read_text(entry.path() / "comm").starts_with(name.substr(0, 15))) return true;
    return false;
  }, 5s));
  EXPECT_TRUE(look_for_new_processes(watch, agent));
}

TEST(ProcessWatch, PauseIsThePeriodWhileNothingIsFound) {
  const std::string name = test::unique_name("qv-watch-");
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched);
    SharedAgent agent = make_shared_agent(
        watched ? state_with(live_session("s-1", "standard"), {rule(name)}) : AgentState{});
    ProcessWatch watch;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(watched_pause(agent, watch, 600ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    EXPECT_EQ(watch.known.empty(), !watched);
  }
}

// However often blocked programs show up, passes (one after every pause) come
// at least a look's interval apart.
TEST(ProcessWatch, PausesThatEndEarlyAreALookApart) {
  SharedAgent agent = make_shared_agent(state_with(live_session("s-1", "standard"), {rule("qv-none")}));
  ProcessWatch watch;
  std::optional<std::chrono::steady_clock::time_point> previous_end;
  for (int i = 0; i < 3; ++i) {
    Dummy blocked;
    with_state(agent, [&](AgentState& s) { s.appRules = {rule(blocked.name)}; });
    EXPECT_TRUE(watched_pause(agent, watch, 5s));
    const auto end = std::chrono::steady_clock::now();
    if (previous_end) {
      EXPECT_GE(end - *previous_end, kWatchTick);
    }
    previous_end = end;
  }
}

// The scan mark: recent after a renewal, not when missing, older than
// kScanMarkFresh, or from the future (a clock set back); a renewal mends all.
TEST(ScanMark, IsFreshOnlyWhenRecentlyRenewed) {
  test::TempHome home;
  EXPECT_FALSE(scan_mark_is_fresh()) << "no mark yet";
  renew_scan_mark();
  EXPECT_TRUE(scan_mark_is_fresh());
  const fs::path mark = state_dir() / "window-scanning";
  const auto set_age = [&](std::chrono::milliseconds age) {
    const auto at = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, mark.c_str(), times, 0), 0);
  };
  for (const auto age : {kScanMarkFresh + 100ms, -1000ms, 3600'000ms}) {
    SCOPED_TRACE(age.count());
    set_age(age);
    EXPECT_FALSE(scan_mark_is_fresh());
    renew_scan_mark();
    EXPECT_TRUE(scan_mark_is_fresh());
  }
  set_age(kScanMarkFresh - 300ms);
  EXPECT_TRUE(scan_mark_is_fresh());
  fs::remove(mark);
  fs::create_directory(mark);
  EXPECT_FALSE(scan_mark_is_fresh()) << "a folder in its place";
}

// The window's watcher renews the mark while it scans an enforced session;
// passes of a process that is not the window's (the helper's) never do.
TEST(ScanMark, TheWindowsWatcherRenewsItWhileItScans) {
  test::TempHome home;
  const std::string name = test::unique_name("qv-mark-");
  SharedAgent helper = make_shared_agent(state_with(live_session("s-mark", "standard"), {rule(name)}));
  scan_processes(helper);
  EXPECT_FALSE(fs::exists(state_dir() / "window-scanning")) << "a pass not of the watcher's renewed the mark";

  SharedAgent agent = make_shared_agent(state_with(live_session("s-mark", "standard"), {rule(name)}));
  with_state(agent, [](AgentState& s) { save_session_change(s); });
  start_watcher(agent);
  ASSERT_TRUE(test::wait_until([&] { return snapshot(agent).lastAction == "active-clear"; }, 10s));
  EXPECT_TRUE(scan_mark_is_fresh());
  // Fresh throughout: sampled at every look's interval over two periods.
  int stale = 0;
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(kWatchTick);
    if (!scan_mark_is_fresh()) ++stale;
  }
  EXPECT_EQ(stale, 0);

  // The session ended (as a stop does, so the pass's sync keeps it ended): no
  // more renewals once a pass has seen that.
  with_state(agent, [](AgentState& s) {
    s.activeSession.reset();
    save_session_change(s);
  });
  ASSERT_TRUE(test::wait_until([&] { return snapshot(agent).lastAction == "idle"; }, 10s));
  EXPECT_TRUE(test::wait_until([] { return !scan_mark_is_fresh(); }, 3s)) << "renewed without a session";
}

// Starts a blocked program under name; the time until it is gone (5 s at most).
std::chrono::milliseconds time_until_gone(const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  Dummy dummy(name);
  (void)dummy.process.wait_exit(5s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A renamed copy of an app (its bundle and executable renamed) that a rule
// knows only by its bundle identifier, and a helper in its nested helper
// bundle, under dir: started together, the time until both are gone (5 s at most).
struct RenamedApp {
  std::string id = "com.example." + test::unique_name("renamed");
  std::vector<fs::path> programs;
  explicit RenamedApp(const fs::path& dir) {
    const fs::path app = test::make_bundle(dir, "Work", test::info_plist_xml(id));
    const fs::path helper =
        test::make_bundle(app / "Contents" / "Frameworks", "Work Helper", test::info_plist_xml(id + ".helper"));
    programs = {test::copy_sleep(app / "Contents" / "MacOS", test::unique_name("qv-work-")),
                test::copy_sleep(helper / "Contents" / "MacOS", test::unique_name("qv-work-"))};
  }
  AppRule rule() const {
    AppRule r = test::rule(test::unique_name("QvRenamed"));
    r.bundleIds = {id};
    return r;
  }
  std::chrono::milliseconds time_until_gone() const {
    const auto start = std::chrono::steady_clock::now();
    std::vector<test::Background> running;
    for (const fs::path& p : programs)
      running.emplace_back(std::vector<std::string>{p.string(), "60"}, std::map<std::string, std::string>{});
    for (auto& r : running) (void)r.wait_exit(5s);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
};

// The window's watcher: a program started just after a pass is gone well
// before the next pass would have come (1.5 s later).
TEST(Watcher, EndsAProgramStartedJustAfterAPass) {
  test::TempHome home;
  const std::string name = test::unique_name("qv-after-");
  SharedAgent agent = make_shared_agent(state_with(live_session("s-watch", "standard"), {rule(name)}));
  start_watcher(agent);
  ASSERT_TRUE(test::wait_until([&] { return snapshot(agent).lastAction == "active-clear"; }, 10s));

  const auto gone_after = time_until_gone(name);
  EXPECT_LT(gone_after, 1000ms);
  EXPECT_TRUE(test::wait_until([&] { return snapshot(agent).lastAction == "matched-1"; }, 5s));

  // A renamed app and its helper, known by their bundle only: found by the
  // watch the same way, and recorded once each under the rule's label.
  const RenamedApp renamed(home.path() / "Applications");
  const AppRule by_identity = renamed.rule();
  with_state(agent, [&](AgentState& s) {
    s.appRules.push_back(by_identity);
    save_session_change(s);
  });
  ASSERT_TRUE(test::wait_until([&] { return snapshot(agent).lastAction == "active-clear"; }, 10s));
  EXPECT_LT(renamed.time_until_gone(), 1000ms);
  ASSERT_TRUE(test::wait_until([&] {
    const AgentState s = snapshot(agent);
    return std::count_if(s.events.begin(), s.events.end(),
                         [&](const DistractionEvent& e) { return e.targetName == by_identity.label; }) >= 2;
  }, 5s));
  const AgentState after = snapshot(agent);
  EXPECT_EQ(std::count_if(after.events.begin(), after.events.end(),
                          [&](const DistractionEvent& e) {
                            return e.targetName == by_identity.label && e.rawValue == renamed.id;
                          }),
            2);

  // The thread runs on with this process: end the session as a stop does (so
  // the pass's sync from the file keeps it ended), and wait for a pass that has
  // seen that (so none is still under way).
  with_state(agent, [](AgentState& s) {
    s.activeSession.reset();
    save_session_change(s);
  });
  EXPECT_TRUE(test::wait_until([&] { return snapshot(agent).lastAction == "idle"; }, 10s));
}

// The helper alone, as launchd runs it: the same between its protected turns.
TEST(HelperWatch, EndsAProgramStartedJustAfterAPass) {
  test::TempHome home;
  test::PathStandIns path;
  path.add_recorder("open");
  path.add_recorder("launchctl");
  const std::string name = test::unique_name("qv-helper-");
  save_state(state_with(live_session("s-helper", "standard"), {rule(name)}));
  test::Background helper({test::program_path().string(), "--quillaven-helper"}, {}, home.path() / "helper.log",
                          home.path() / "helper.err.log");
  ASSERT_GT(helper.pid, 0);
  const auto last_action = [] {
    try {
      return test::saved_state().lastAction;
    } catch (const std::exception&) {
      return std::string();
    }
  };
  ASSERT_TRUE(test::wait_until([&] { return last_action() == "active-clear"; }, 10s))
      << test::read_text(home.path() / "helper.err.log");

  const auto gone_after = time_until_gone(name);
  EXPECT_LT(gone_after, 1000ms);
  EXPECT_TRUE(test::wait_until([&] { return last_action() == "matched-1"; }, 5s));
  EXPECT_TRUE(helper.running());

  // A renamed app and its helper, known by their bundle only.
  const RenamedApp renamed(home.path() / "Applications");
  AgentState next = test::saved_state();
  next.appRules.push_back(renamed.rule());
  next.lastAction = "session-synced";
  save_session_change(next);
  ASSERT_TRUE(test::wait_until([&] { return last_action() == "active-clear"; }, 10s));
  EXPECT_LT(renamed.time_until_gone(), 1000ms);
  EXPECT_TRUE(test::wait_until([&] { return last_action() == "matched-2"; }, 5s));
  EXPECT_TRUE(helper.running());
}

}  // namespace
}  // namespace quillaven
