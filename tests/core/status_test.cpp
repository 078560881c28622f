/*
 * Checks how status_from_state builds the reported status from an AgentState: the compact JSON of
 * a default state, mode keys worked out from the session's force level and end time rather than
 * the stored enforce flag, the copying of scene, rules and events, and helperInstalled read from
 * the launch agent path on disk at each call. Each test runs under a TempHome.
 */
#include <gtest/gtest.h>

#include "core/agent_mode.h"
#include "core/status.h"
#include "core/store.h"
#include "support/testkit.h"

namespace quillaven {
namespace {

TEST(Status, DefaultStateReport) {
  test::TempHome home;
  EXPECT_EQ(to_compact(status_from_state(AgentState{})),
            R"({"ok":true,"enforce":false,"agentMode":"idle","canQuit":true,"helperInstalled":false,)"
            R"("port":4517,"intervalMs":1500,"session":null,"sceneName":null,"appRules":[],"eventCount":0,)"
            R"("events":[],"lastAction":"idle","lastScan":null,"bridge":"starting","savePending":false,"remainingMs":0})");
}

TEST(Status, ModeKeysComeFromTheClockNotFromTheStoredFlag) {
  test::TempHome home;
  AgentState state;
  // Set true only to show it is ignored: with no force level the live session reports debug, not
  // enforcing.
  state.enforce = true;
  state.activeSession = FocusSession{"s", {}, "n", {}, std::nullopt, {}, 1, now_ms() + 60'000};
  AgentStatus s = status_from_state(state);
  EXPECT_EQ(s.agentMode, "debug");
  EXPECT_FALSE(s.enforce);
  EXPECT_TRUE(s.canQuit);

  state.activeSession->forceLevel = "deadlock";
  s = status_from_state(state);
  EXPECT_EQ(s.agentMode, "strict");
  EXPECT_TRUE(s.enforce);
  EXPECT_FALSE(s.canQuit);

  // An end time of exactly now already counts as ended, so the mode drops to idle.
  state.activeSession->endAt = now_ms();
  s = status_from_state(state);
  EXPECT_EQ(s.agentMode, "idle");
  EXPECT_TRUE(s.canQuit);
  EXPECT_TRUE(s.session) << "an ended session is reported until a pass or a load removes it";
}

TEST(Status, CopiesEventsSceneAndRules) {
  test::TempHome home;
  AgentState state;
  state.scene = SceneInfo{{}, "Writing", {}, {}, {}};
  state.appRules.push_back(AppRule{{}, "Slack", {}, {}});
  // All 250 events come through, so the status applies no cap of its own.
  state.events.resize(250);
  state.lastScan = 42;
  const AgentStatus s = status_from_state(state);
  EXPECT_EQ(s.sceneName, "Writing");
  EXPECT_EQ(s.eventCount, 250u);
  EXPECT_EQ(s.events.size(), 250u);
  EXPECT_EQ(s.appRules, state.appRules);
  EXPECT_EQ(s.lastScan, 42u);
}

TEST(Status, HelperInstalledMeansARegularFileNow) {
  test::TempHome home;
  EXPECT_FALSE(status_from_state({}).helperInstalled);
  test::write_file(launch_agent_file(), "<plist/>");
  EXPECT_TRUE(status_from_state({}).helperInstalled);
  std::filesystem::remove(launch_agent_file());
  EXPECT_FALSE(status_from_state({}).helperInstalled);
  // A folder at that path is not a regular file, so it does not count as installed.
  std::filesystem::create_directories(launch_agent_file());
  EXPECT_FALSE(status_from_state({}).helperInstalled);
}

}  // namespace
}  // namespace quillaven
