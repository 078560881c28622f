#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/agent_mode.h"
#include "core/constants.h"
#include "core/shared_agent.h"
#include "core/store.h"
#include "sys/files.h"
#include "support/testkit.h"

namespace quillaven {
namespace {

using test::read_text;
using test::TempHome;
using test::write_file;

FocusSession live_session(std::optional<std::string> level, TimeMs end) {
  FocusSession s;
  s.id = "s1";
  s.sceneName = "Deep work";
  s.forceLevel = std::move(level);
  s.startAt = 1;
  s.endAt = end;
  return s;
}

TEST(Store, PathsFollowHome) {
  TempHome home;
  EXPECT_EQ(state_file(), home.path() / "Library/Application Support/Quillaven/agent-state.json");
  EXPECT_EQ(event_log_file(), home.path() / "Library/Application Support/Quillaven/events.jsonl");
  EXPECT_EQ(launch_agent_file(), home.path() / "Library/LaunchAgents/com.quillaven.helper.plist");
  setenv("HOME", "/tmp/\xff", 1);
  EXPECT_EQ(state_dir(), std::filesystem::path("./Library/Application Support/Quillaven"));
  unsetenv("HOME");
  EXPECT_EQ(home_dir(), std::filesystem::path("."));
}

TEST(Store, FirstStartGivesDefaultStateAndSaveCreatesTheFile) {
  TempHome home;
  EXPECT_EQ(load_state(), AgentState{});
  save_state(AgentState{});
  const std::string text = read_text(state_file());
  EXPECT_EQ(text.rfind("{\n  \"activeSession\": null,", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(load_state(), AgentState{});
}

TEST(Store, UnreadableFilesGiveTheDefaultStateAndStayOnDisk) {
  TempHome home;
  const std::string cases[] = {
      "{}",
      "{\"appRules\":[],",
      "not json",
      "\xff\xfe",
      std::string(64, '\0'),
      R"({"appRules":[],"events":[],"enforce":true,"lastAction":"x"} {})",
  };
  for (const std::string& bad : cases) {
    write_file(state_file(), bad);
    EXPECT_EQ(load_state(), AgentState{}) << bad;
    EXPECT_EQ(read_text(state_file()), bad);
  }
}

TEST(Store, LoadDropsAnEndedSessionAndRecomputesEnforce) {
  TempHome home;
  AgentState saved;
  saved.lastAction = "session-synced";
  saved.enforce = false;
  saved.activeSession = live_session("deadlock", now_ms() + 60'000);
  save_state(saved);
  EXPECT_TRUE(load_state().enforce) << "a live deadlock session enforces whatever the file said";

  saved.enforce = true;
  saved.activeSession->forceLevel.reset();
  save_state(saved);
  EXPECT_FALSE(load_state().enforce) << "no force level: debug mode never enforces";

  // Written as the other process may have left it: saves never write a
  // session that has ended.
  saved.activeSession = live_session("deadlock", now_ms() - 1000);
  saved.scene = SceneInfo{std::nullopt, "Deep work", 25, std::nullopt, std::nullopt};
  write_file(state_file(), dump_indented(to_json(saved)));
  const std::string on_disk = read_text(state_file());
  const AgentState loaded = load_state();
  EXPECT_FALSE(loaded.activeSession);
  EXPECT_FALSE(loaded.enforce);
  EXPECT_EQ(loaded.lastAction, "session-synced");
  EXPECT_TRUE(loaded.scene);
  EXPECT_EQ(read_text(state_file()), on_disk) << "loading never rewrites the file";
}

TEST(Store, SaveReplacesThroughATemporaryFileSoAnInterruptedSaveLosesNothing) {
  TempHome home;
  AgentState state;
  state.lastAction = "session-synced";
  save_state(state);
  // What a save killed before its rename leaves behind: a partial sibling file.
  write_file(state_dir() / "agent-state.json.tmp-99999-0", "{\n  \"activeSe");
  EXPECT_EQ(load_state().lastAction, "session-synced");
  state.lastAction = "session-completed";
  save_state(state);
  EXPECT_EQ(load_state().lastAction, "session-completed");
  for (const auto& entry : std::filesystem::directory_iterator(state_dir()))
    EXPECT_TRUE(entry.path().filename() == "agent-state.json" || entry.path().filename() == "agent-state.lock" ||
                entry.path().filename() == "agent-state.json.tmp-99999-0")
        << entry.path();
}

// A pid that surely names no process: one of our own children, reaped.
pid_t dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

TEST(Store, TemporariesOfKilledSavesAreRemovedAndOthersKept) {
  TempHome home;
  save_state(AgentState{});
  const std::string dead = std::to_string(dead_pid()), alive = std::to_string(getpid());
  const std::filesystem::path agents = launch_agent_file().parent_path();
  std::filesystem::create_directories(agents);
  const std::vector<std::filesystem::path> removed = {
      state_dir() / ("agent-state.json.tmp-" + dead + "-0"),
      state_dir() / ("agent-state.json.tmp-" + dead + "-17"),
      agents / ("com.quillaven.helper.plist.tmp-" + dead + "-3"),
  };
  const std::vector<std::filesystem::path> kept = {
      state_dir() / "agent-state.json",
      state_dir() / ("agent-state.json.tmp-" + alive + "-0"),  // a save in progress
      state_dir() / ("agent-state.json.tmp-" + dead),          // not a name saves make
      state_dir() / ("agent-state.json.tmp-" + dead + "-x"),
      state_dir() / ("agent-state.json.tmp--" + dead + "-0"),
      state_dir() / "agent-state.json.tmp-0-0",
      state_dir() / "agent-state.json.tmp-99999999999999999999-0",
      state_dir() / ("events.jsonl.tmp-" + dead + "-0"),
      agents / ("other.plist.tmp-" + dead + "-0"),
  };
  for (const auto& path : removed) write_file(path, "{");
  for (const auto& path : kept)
    if (!std::filesystem::exists(path)) write_file(path, "{");

  remove_interrupted_saves();
  for (const auto& path : removed) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(Store, WriteFailuresAreSilent) {
  TempHome home;
  write_file(home.path() / "Library" / "Application Support", "a file where a folder should be");
  save_state(AgentState{});
  append_event(DistractionEvent{});
  EXPECT_EQ(load_state(), AgentState{});
}

TEST(Store, EachAppendAddsOneCompactLine) {
  TempHome home;
  DistractionEvent e{"event-1-7", "s1", "app", "Slack", "Slack", 7, "closed", "1"};
  append_event(e);
  e.id = "event-2-7";
  e.sessionId = "s2";  // the same pid in the same session would be the same block
  append_event(e);
  const std::string line1 =
      R"({"id":"event-1-7","sessionId":"s1","targetType":"app","targetName":"Slack","rawValue":"Slack",)"
      R"("pid":7,"action":"closed","createdAt":"1"})";
  std::string line2 = line1;
  line2.replace(line2.find("event-1"), 7, "event-2");
  line2.replace(line2.find("\"s1\""), 4, "\"s2\"");
  EXPECT_EQ(read_text(event_log_file()), line1 + "\n" + line2 + "\n");
}

DistractionEvent event_at(const std::string& id, std::uint32_t pid, TimeMs created) {
  return DistractionEvent{id, "s1", "app", "Slack", "Slack", pid, "closed", std::to_string(created)};
}

long log_lines() {
  const std::string log = read_text(event_log_file());
  return std::count(log.begin(), log.end(), '\n');
}

std::vector<std::string> ids_of(const std::vector<DistractionEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  return ids;
}

// A live deadlock session in the state file, as a push saves it.
void save_live_session() {
  AgentState start;
  start.activeSession = live_session("deadlock", now_ms() + 60'000);
  save_session_change(start);
}

// True once the agent's kept saves have all landed (the retry is in the background).
bool saves_land(SharedAgent& agent) {
  return test::wait_until([&] { return !with_state(agent, [&](AgentState&) { return save_pending(agent); }); },
                          std::chrono::seconds(5));
}

// Two copies of one state, as the window and the helper hold them: a stop
// saved by one is not undone by a later save of the other's older copy, and
// the events both recorded are all kept, oldest first.
TEST(Store, ASaveOfAnOlderCopyKeepsTheNewerSessionChangeAndUnitesEvents) {
  TempHome home;
  AgentState window;
  window.activeSession = live_session("deadlock", now_ms() + 60'000);
  window.appRules.push_back(AppRule{{}, "Slack", {}, {}});
  window.enforce = true;
  save_session_change(window);
  AgentState helper = load_state();
  ASSERT_TRUE(helper.activeSession);

  window.events.push_back(event_at("event-2-20", 20, 2));
  append_event(window.events.back());
  window.activeSession.reset();
  window.enforce = false;
  window.lastAction = "session-abandoned";
  save_session_change(window);

  helper.events.push_back(event_at("event-1-10", 10, 1));
  append_event(helper.events.back());
  helper.events.push_back(event_at("event-3-30", 30, 3));
  append_event(helper.events.back());
  helper.lastAction = "matched-2";
  save_state(helper);

  const AgentState saved = load_state();
  EXPECT_FALSE(saved.activeSession) << "the stop was undone";
  EXPECT_FALSE(saved.enforce);
  EXPECT_EQ(saved.revision, window.revision);
  EXPECT_EQ(saved.lastAction, "matched-2") << "the saver's own";
  EXPECT_EQ(ids_of(saved.events), (std::vector<std::string>{"event-1-10", "event-2-20", "event-3-30"}));
  EXPECT_FALSE(helper.activeSession) << "the saver's copy follows";
  EXPECT_EQ(log_lines(), 3);

  // The window takes up the helper's events without saving.
  EXPECT_TRUE(sync_state(window));
  EXPECT_EQ(ids_of(window.events), ids_of(saved.events));
  // A push after that wins over the helper's copy again.
  window.activeSession = live_session("standard", now_ms() + 60'000);
  save_session_change(window);
  helper.lastAction = "active-clear";
  save_state(helper);
  ASSERT_TRUE(load_state().activeSession);
  EXPECT_EQ(load_state().activeSession->forceLevel, "standard");
}

// A block both processes caught is recorded by whichever got there first: the
// other's record reaches neither the log nor the state.
TEST(Store, TheSecondRecordOfOneBlockIsDropped) {
  TempHome home;
  AgentState window;
  window.activeSession = live_session("deadlock", now_ms() + 60'000);
  save_session_change(window);
  AgentState helper = load_state();

  window.events.push_back(event_at("event-5-42", 42, 5));
  append_event(window.events.back());
  helper.events.push_back(event_at("event-6-42", 42, 6));
  append_event(helper.events.back());
  save_state(helper);
  save_state(window);

  EXPECT_EQ(ids_of(load_state().events), std::vector<std::string>{"event-5-42"});
  EXPECT_EQ(ids_of(helper.events), std::vector<std::string>{"event-5-42"});
  EXPECT_EQ(log_lines(), 1);
}

TEST(Store, AFileWithoutRevisionLoadsAsRevisionZeroAndKeepsItsLayout) {
  TempHome home;
  write_file(state_file(), R"({"appRules":[],"events":[],"enforce":false,"lastAction":"session-synced"})");
  AgentState state = load_state();
  EXPECT_EQ(state.lastAction, "session-synced");
  EXPECT_EQ(state.revision, 0u);
  const TimeMs before = now_ms();
  save_session_change(state);
  const std::string text = read_text(state_file());
  EXPECT_EQ(text.rfind("{\n  \"activeSession\": null,", 0), 0u);
  EXPECT_NE(text.find("  \"lastScan\": null,\n  \"revision\": "), std::string::npos) << text;
  // A change's revision follows the clock.
  EXPECT_GE(load_state().revision, static_cast<std::uint64_t>(before));
  EXPECT_LE(load_state().revision, static_cast<std::uint64_t>(now_ms()));
}

// What cannot be read leaves the copy in memory as it is; the next save writes
// a good file back.
TEST(Store, AnUnreadableFileAtSyncKeepsTheCopyAndTheNextSaveMendsIt) {
  TempHome home;
  AgentState state;
  state.activeSession = live_session("deadlock", now_ms() + 60'000);
  save_session_change(state);
  for (const std::string bad : {"", "{\"appRules\":", "\xff"}) {
    write_file(state_file(), bad);
    EXPECT_FALSE(sync_state(state));
    ASSERT_TRUE(state.activeSession);
    state.lastAction = "active-clear";
    save_state(state);
    ASSERT_TRUE(load_state().activeSession);
    EXPECT_EQ(load_state().activeSession->id, "s1");
  }
  std::filesystem::remove(state_file());
  EXPECT_FALSE(sync_state(state));
  EXPECT_TRUE(state.activeSession);
}

// Task texts and app names stay the user's own: folder 0700, files 0600,
// whatever the umask, and older wider files are tightened by the next write.
TEST(Store, StateFolderAndFilesArePrivate) {
  TempHome home;
  const mode_t old_mask = ::umask(0);
  std::filesystem::create_directories(state_dir());
  std::filesystem::permissions(state_dir(), std::filesystem::perms::all);
  write_file(state_file(), "{}");
  write_file(event_log_file(), "");
  std::filesystem::permissions(state_file(), std::filesystem::perms::all);
  std::filesystem::permissions(event_log_file(), std::filesystem::perms::all);

  AgentState state;
  state.events.push_back(event_at("event-1-1", 1, 1));
  append_event(state.events.back());
  save_state(state);
  ::umask(old_mask);
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(state_dir()), 0700u);
  EXPECT_EQ(mode(state_file()), 0600u);
  EXPECT_EQ(mode(event_log_file()), 0600u);
  EXPECT_EQ(mode(state_dir() / "agent-state.lock"), 0600u);
  EXPECT_EQ(load_state().events.size(), 1u);
}

// Revisions follow the clock: after the state file is deleted or an older
// one is put back, a push by a process that knows nothing of the earlier
// changes (a window started afresh) still outranks the copy that the other
// process holds, and that process's saves take it up. A revision far in the
// future (a clock set back since) is still passed by one.
TEST(Store, ASessionChangeOutranksEveryCopyAfterTheFileIsDeletedOrRestored) {
  TempHome home;
  AgentState helper;
  helper.activeSession = live_session("deadlock", now_ms() + 60'000);
  for (int i = 0; i < 3; ++i) save_session_change(helper);  // a few changes: a high revision
  const std::string older = read_text(state_file());
  for (const bool restored : {false, true}) {
    SCOPED_TRACE(restored ? "an older file put back" : "the file deleted");
    save_session_change(helper);
    if (restored) {
      write_file(state_file(), older);
    } else {
      std::filesystem::remove(state_file());
    }
    // The clock is the only order between changes that never saw each other:
    // the push comes in a later millisecond, as any push after a restore does.
    ASSERT_TRUE(test::wait_until([&] { return static_cast<std::uint64_t>(now_ms()) > helper.revision; },
                                 std::chrono::seconds(1)));
    AgentState window = load_state();  // started afresh
    window.activeSession = live_session("standard", now_ms() + 120'000);
    window.activeSession->id = "pushed";
    save_session_change(window);
    EXPECT_GT(window.revision, helper.revision);

    helper.lastAction = "active-clear";
    save_state(helper);
    ASSERT_TRUE(load_state().activeSession);
    EXPECT_EQ(load_state().activeSession->id, "pushed") << "the push was overwritten";
    EXPECT_EQ(helper.activeSession->id, "pushed");
    helper.activeSession->id = "s1";
    helper.activeSession->forceLevel = "deadlock";
  }
  AgentState far;
  far.revision = static_cast<std::uint64_t>(now_ms()) + 3'600'000;
  save_session_change(far);
  AgentState next = load_state();
  save_session_change(next);
  EXPECT_EQ(next.revision, far.revision + 1);
}

// The list keeps the 200 most recently recorded events, whatever their
// createdAt says: after the clock was set back, a new block or an abandon is
// kept by its own save and by every later save of either process.
TEST(Store, TheKeptEventsAreTheMostRecentlyRecordedAfterTheClockWasSetBack) {
  for (const char* kind : {"app", "agent"}) {
    SCOPED_TRACE(kind);
    TempHome home;
    AgentState first;
    first.activeSession = live_session("deadlock", now_ms() + 60'000);
    save_session_change(first);
    const TimeMs before = now_ms() + 3'600'000;  // recorded before the clock went back an hour
    for (std::uint32_t i = 0; i < kEventsKept; ++i) first.events.push_back(event_at("event-" + std::to_string(i), 1000 + i, before + i));
    save_state(first);
    SharedAgent window = make_shared_agent(load_state());
    AgentState helper = load_state();

    DistractionEvent late = event_at("event-late", 77, now_ms());
    late.targetType = kind;
    with_state(window, [&](AgentState& s) { keep_event(window, s, late); });
    ASSERT_TRUE(save_agent(window));
    for (int save = 0; save < 2; ++save) {
      const AgentState saved = load_state();
      EXPECT_EQ(saved.events.size(), kEventsKept);
      EXPECT_EQ(saved.events.back().id, late.id) << "save " << save;
      EXPECT_EQ(saved.events.front().id, "event-1") << "the oldest recorded goes";
      helper.lastAction = "active-clear";
      save_state(helper);
      ASSERT_TRUE(save_agent(window));
    }
    EXPECT_EQ(helper.events.back().id, late.id);
    EXPECT_EQ(log_lines(), 1);
  }
}

// One block is recorded once, by whichever process got there first; a new
// process that reuses a recorded pid in the same session is another block.
TEST(Store, ANewProcessOnARecordedPidIsRecorded) {
  TempHome home;
  save_live_session();
  SharedAgent window = make_shared_agent(load_state());
  SharedAgent helper = make_shared_agent(load_state());
  const TimeMs t = now_ms();
  struct Record {
    SharedAgent* by;
    const char* id;
    TimeMs created, process_start;
  };
  const Record records[] = {
      {&window, "event-first", t - 4000, t - 5000},
      {&helper, "event-same-process", t - 3900, t - 5000},  // the helper's record of the same block
      {&helper, "event-reused-pid", t - 1000, t - 2000},     // a new process, started after the first record
      {&window, "event-reused-again", t - 900, t - 2000},    // the window's record of that one
  };
  for (const Record& r : records) {
    with_state(*r.by, [&](AgentState& s) { keep_event(*r.by, s, event_at(r.id, 42, r.created), r.process_start); });
    ASSERT_TRUE(save_agent(*r.by)) << r.id;
  }
  EXPECT_EQ(ids_of(load_state().events), (std::vector<std::string>{"event-first", "event-reused-pid"}));
  EXPECT_EQ(log_lines(), 2);
  ASSERT_TRUE(save_agent(window));
  EXPECT_EQ(ids_of(with_state(window, [](AgentState& s) { return s.events; })),
            (std::vector<std::string>{"event-first", "event-reused-pid"}));
}

// An app of more processes than any window of recent events, caught by both
// processes: each block is kept and logged once, by whichever recorded it first.
TEST(Store, EveryProcessOfABigAppIsRecordedOnceByEitherProcess) {
  TempHome home;
  AgentState window;
  window.activeSession = live_session("deadlock", now_ms() + 60'000);
  save_session_change(window);
  AgentState helper = load_state();
  constexpr std::uint32_t kProcesses = 30;
  for (std::uint32_t pid = 100; pid < 100 + kProcesses; ++pid) {
    window.events.push_back(event_at("event-w-" + std::to_string(pid), pid, pid));
    append_event(window.events.back());
  }
  for (std::uint32_t pid = 100; pid < 100 + kProcesses; ++pid) {
    helper.events.push_back(event_at("event-h-" + std::to_string(pid), pid, pid + 1));
    append_event(helper.events.back());
  }
  save_state(helper);
  save_state(window);
  EXPECT_EQ(load_state().events.size(), kProcesses);
  EXPECT_EQ(helper.events.size(), kProcesses);
  EXPECT_EQ(log_lines(), kProcesses);
}

// Both processes catch one block while neither can reach the state file (a
// lock held elsewhere, or the other's save still kept): the first record to
// reach the log is the one record, in the log, the file and both memories.
TEST(Store, OneBlockCaughtByBothWithoutTheLockIsRecordedOnce) {
  const auto events_of = [](SharedAgent& agent) { return ids_of(with_state(agent, [](AgentState& s) { return s.events; })); };
  const TimeMs t = now_ms();
  {
    SCOPED_TRACE("the lock held by a third process");
    TempHome home;
    save_live_session();
    SharedAgent window = make_shared_agent(load_state());
    SharedAgent helper = make_shared_agent(load_state());
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
      FileLock lock = lock_file(state_dir() / "agent-state.lock", std::chrono::milliseconds(0));
      holding = lock.held();
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    ASSERT_TRUE(test::wait_until([&] { return holding.load(); }, std::chrono::seconds(5)));
    testing::internal::CaptureStderr();
    with_state(helper, [&](AgentState& s) { keep_event(helper, s, event_at("event-helper", 42, t), t - 1000); });
    EXPECT_FALSE(save_agent(helper, std::chrono::milliseconds(0)));
    with_state(window, [&](AgentState& s) { keep_event(window, s, event_at("event-window", 42, t + 5), t - 1000); });
    EXPECT_FALSE(save_agent(window, std::chrono::milliseconds(0)));
    EXPECT_EQ(log_lines(), 1);
    EXPECT_EQ(events_of(window), std::vector<std::string>{"event-helper"});
    release = true;
    holder.join();
    EXPECT_TRUE(saves_land(helper));
    EXPECT_TRUE(saves_land(window));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids_of(load_state().events), std::vector<std::string>{"event-helper"});
    EXPECT_EQ(log_lines(), 1);
  }
  {
    SCOPED_TRACE("the other's record logged, its save not yet done");
    TempHome home;
    save_live_session();
    SharedAgent window = make_shared_agent(load_state());
    write_file(event_log_file(), "{\"broken\nline\n" + dump_compact(to_json(event_at("event-helper", 42, t))) + "\n");
    with_state(window, [&](AgentState& s) { keep_event(window, s, event_at("event-window", 42, t + 5), t - 1000); });
    EXPECT_TRUE(save_agent(window));
    EXPECT_EQ(log_lines(), 3) << "logged again";
    EXPECT_EQ(ids_of(load_state().events), std::vector<std::string>{"event-helper"});
    EXPECT_EQ(events_of(window), std::vector<std::string>{"event-helper"});
  }
}

// The stalled save: another process holds the lock well past the wait, in the
// middle of a save of its older copy (the session still on). A stop is never
// written without the lock: its save gives up after the wait (said once) and
// is kept; tried again, it lands after that copy and stays.
TEST(Store, AStopIsKeptWhileTheLockIsHeldAndLandsAfterTheHolder) {
  TempHome home;
  AgentState first;
  first.activeSession = live_session("deadlock", now_ms() + 60'000);
  save_session_change(first);
  const AgentState helper = load_state();
  SharedAgent window = make_shared_agent(load_state());

  std::atomic<bool> holding{false};
  std::thread stalled([&] {
    FileLock lock = lock_file(state_dir() / "agent-state.lock", std::chrono::milliseconds(0));
    holding = lock.held();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    replace_file(state_file(), dump_indented(to_json(helper)));  // its older copy, renamed late
  });
  ASSERT_TRUE(test::wait_until([&] { return holding.load(); }, std::chrono::seconds(5)));
  with_state(window, [&](AgentState& s) {
    s.activeSession.reset();
    s.lastAction = "session-stopped";
    mark_session_change(window, s);
  });
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(save_agent(window)) << "saved without the lock";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kLockWait - std::chrono::milliseconds(50));
  EXPECT_LT(waited, kLockWait + std::chrono::milliseconds(500));
  EXPECT_TRUE(with_state(window, [&](AgentState&) { return save_pending(window); }));
  EXPECT_TRUE(load_state().activeSession) << "written without the lock";
  stalled.join();
  // Kept saves are tried again in the background.
  EXPECT_TRUE(saves_land(window));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("saves are kept and tried again"), std::string::npos) << err;
  const AgentState saved = load_state();
  EXPECT_FALSE(saved.activeSession) << "the stop was undone";
  EXPECT_EQ(saved.lastAction, "session-stopped");
  AgentState later = helper;
  later.lastAction = "active-clear";
  save_state(later);
  EXPECT_FALSE(load_state().activeSession);
}

// A file system that cannot lock at all has no holder to wait for.
TEST(Store, ALockFileThatCannotBeOpenedLetsTheSaveGoAheadAlone) {
  TempHome home;
  std::filesystem::create_directories(state_dir() / "agent-state.lock");  // a folder: no lock to take
  AgentState state;
  state.lastAction = "alone";
  EXPECT_TRUE(save_state(state));
  EXPECT_EQ(load_state().lastAction, "alone");
}

}  // namespace
}  // namespace quillaven
