#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/agent_mode.h"
#include "core/store.h"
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
  append_event(e);
  const std::string line1 =
      R"({"id":"event-1-7","sessionId":"s1","targetType":"app","targetName":"Slack","rawValue":"Slack",)"
      R"("pid":7,"action":"closed","createdAt":"1"})";
  std::string line2 = line1;
  line2.replace(line2.find("event-1"), 7, "event-2");
  EXPECT_EQ(read_text(event_log_file()), line1 + "\n" + line2 + "\n");
}

}  // namespace
}  // namespace quillaven
