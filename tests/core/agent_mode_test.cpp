/*
 * Checks how agent_mode_at turns a session's forceLevel and end time into a mode name, and how
 * enforcement, quit protection and the clock text follow.
 */
#include <gtest/gtest.h>

#include "core/agent_mode.h"

namespace quillaven {
namespace {

// Only forceLevel and endAt matter here; id and sceneName are placeholders.
FocusSession session(std::optional<std::string> level, TimeMs end) {
  FocusSession s;
  s.id = "s";
  s.sceneName = "n";
  s.forceLevel = std::move(level);
  s.endAt = end;
  return s;
}

// The match is exact and case-sensitive. deadlock gives strict; standard, trial and light give
// standard; any other text, or none, gives debug.
TEST(AgentMode, ForceLevelsAreComparedExactly) {
  const TimeMs now = 1000;
  const struct {
    std::optional<std::string> level;
    const char* mode;
  } cases[] = {{"deadlock", "strict"}, {"standard", "standard"}, {"trial", "standard"},
               {"light", "standard"},  {"Deadlock", "debug"},    {"Standard", "debug"},
               {" standard", "debug"}, {"debug", "debug"},       {std::nullopt, "debug"}};
  for (const auto& c : cases)
    EXPECT_EQ(agent_mode_at(session(c.level, now + 1), now), c.mode) << c.level.value_or("(none)");
}

// With an end of 5, time 4 is live, while 5 and 6 are idle, as is no session.
TEST(AgentMode, SessionIsLiveOnlyStrictlyBeforeItsEnd) {
  EXPECT_EQ(agent_mode_at(std::nullopt, 5), "idle");
  EXPECT_EQ(agent_mode_at(session("deadlock", 5), 4), "strict");
  EXPECT_EQ(agent_mode_at(session("deadlock", 5), 5), "idle");
  EXPECT_EQ(agent_mode_at(session("deadlock", 5), 6), "idle");
}

// now_ms() is the live clock: a session ending a minute ahead is live, one a millisecond past is
// not. Light with a capital L turns quit protection off.
TEST(AgentMode, EnforcementAndQuitProtectionFollowTheLiveClock) {
  AgentState state;
  state.activeSession = session("light", now_ms() + 60'000);
  EXPECT_TRUE(should_enforce_apps(state.activeSession));
  EXPECT_TRUE(is_quit_protected_active(state));
  state.activeSession->forceLevel = "Light";
  EXPECT_FALSE(is_quit_protected_active(state));
  state.activeSession = session("deadlock", now_ms() - 1);
  EXPECT_FALSE(is_quit_protected_active(state));
}

TEST(AgentMode, ClockTextIsPlainDigits) {
  const std::string text = iso_like_now();
  // Thirteen characters, all digits.
  EXPECT_EQ(text.size(), 13u);
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace quillaven
