// The arithmetic of a session's real time left, with the clocks read in by hand.
#include <gtest/gtest.h>

#include "core/agent_mode.h"
#include "core/session_clock.h"
#include "core/store.h"
#include "support/testkit.h"

namespace quillaven {
namespace {

constexpr TimeMs kWall = 1'800'000'000'000;  // the wall clock when the session arrives
constexpr std::uint64_t kBoot = 5'000'000;   // the boot clock then
constexpr TimeMs kMinute = 60'000;
// One hour is 3,600,000 ms.
constexpr TimeMs kHour = 60 * kMinute;

// Only the end differs between sessions; each starts at kWall with the "deadlock" force level.
FocusSession session_ending(TimeMs end) { return FocusSession{"s", {}, "Deep work", {}, "deadlock", {}, kWall, end}; }

// A reading holds a boot id, the boot clock and the wall clock; any id other than "boot-1" marks a
// reboot since the anchor was taken.
ClockReading at(std::uint64_t boot, TimeMs wall, std::string boot_id = "boot-1") {
  return ClockReading{std::move(boot_id), boot, wall};
}

// A ten-minute session anchored when it arrived, read again later.
TEST(SessionClock, TimeLeftFollowsTheBootClockWhateverTheWallClockSays) {
  const FocusSession session = session_ending(kWall + 10 * kMinute);
  const SessionClock anchor = anchor_session(session, at(kBoot, kWall));
  // Worked cases: on one boot, time left is the end minus the boot clock's elapsed time, so 3,000
  // ms elapsed leaves 597,000 ms whatever the wall says. With a new boot, or a boot clock behind
  // the anchor, the wall decides: wall at +4 min leaves 6 min. Within the slack the wall also
  // decides: wall +3,900 against boot +3,000 leaves 596,100.
  const struct {
    const char* name;
    ClockReading now;
    TimeMs left;
  } cases[] = {
      {"no jump", at(kBoot + 3000, kWall + 3000), 10 * kMinute - 3000},
      {"no jump, at the end", at(kBoot + 10 * kMinute, kWall + 10 * kMinute), 0},
      {"no jump, 1 ms before the end", at(kBoot + 10 * kMinute - 1, kWall + 10 * kMinute - 1), 1},
      {"forward 2 h", at(kBoot + 3000, kWall + 3000 + 2 * kHour), 10 * kMinute - 3000},
      {"back 2 h", at(kBoot + 3000, kWall + 3000 - 2 * kHour), 10 * kMinute - 3000},
      {"back 2 h, real end reached", at(kBoot + 10 * kMinute, kWall + 10 * kMinute - 2 * kHour), 0},
      {"a suspend moves both together", at(kBoot + 5 * kMinute, kWall + 5 * kMinute), 5 * kMinute},
      {"a suspend past the end", at(kBoot + kHour, kWall + kHour), 0},
      {"suspend and a step forward", at(kBoot + 2 * kMinute, kWall + 2 * kMinute + kHour), 8 * kMinute},
      {"within the slack the wall decides", at(kBoot + 3000, kWall + 3900), 10 * kMinute - 3900},
      {"a new boot: the wall decides", at(1000, kWall + 3000 + 2 * kHour, "boot-2"), 0},
      {"a new boot, time left by the wall", at(1000, kWall + 4 * kMinute, "boot-2"), 6 * kMinute},
      {"boot clock behind the anchor", at(kBoot - 1, kWall + 4 * kMinute), 6 * kMinute},
  };
  for (const auto& c : cases) EXPECT_EQ(remaining_ms_at(session, anchor, c.now), c.left) << c.name;
}

TEST(SessionClock, AnAnchorOfAnotherSessionOrEndIsNotUsed) {
  const FocusSession session = session_ending(kWall + 10 * kMinute);
  const ClockReading later = at(kBoot + 3000, kWall + 3000 + 2 * kHour);
  SessionClock other = anchor_session(session, at(kBoot, kWall));
  other.sessionId = "t";
  // An anchor of another session id, or with another end, is ignored, so the wall decides: it is
  // two hours past the end, giving 0.
  EXPECT_EQ(remaining_ms_at(session, other, later), 0u);
  SessionClock moved_end = anchor_session(session, at(kBoot, kWall));
  moved_end.endAt += 1;
  EXPECT_EQ(remaining_ms_at(session, moved_end, later), 0u);
  // With no anchor the wall decides: one minute in leaves nine.
  EXPECT_EQ(remaining_ms_at(session, std::nullopt, at(kBoot, kWall + kMinute)), 9 * kMinute);
  EXPECT_EQ(remaining_ms_at(std::nullopt, other, later), 0u);
  // A session that arrived already over has no length to count down.
  const FocusSession over = session_ending(kWall - 1);
  // The end lies before arrival, so setting the wall back two hours still gives 0.
  EXPECT_EQ(remaining_ms_at(over, anchor_session(over, at(kBoot, kWall)), at(kBoot + 1, kWall - 2 * kHour)), 0u);
}

TEST(SessionClock, DriftIsTheWallClocksMoveAgainstTheBootClock) {
  const SessionClock anchor = anchor_session(session_ending(kWall + kMinute), at(kBoot, kWall));
  // Drift is the wall's elapsed time minus the boot clock's, signed: +2 h and −2 h here, and 0
  // when the two move together.
  EXPECT_EQ(wall_drift_ms(anchor, at(kBoot + 3000, kWall + 3000)), 0);
  EXPECT_EQ(wall_drift_ms(anchor, at(kBoot + 3000, kWall + 3000 + 2 * kHour)), static_cast<std::int64_t>(2 * kHour));
  EXPECT_EQ(wall_drift_ms(anchor, at(kBoot + 3000, kWall + 3000 - 2 * kHour)), -static_cast<std::int64_t>(2 * kHour));
}

TEST(SessionClock, ThePushOfTheSameSessionKeepsItsAnchor) {
  const FocusSession session = session_ending(kWall + 10 * kMinute);
  AgentState state;
  state.activeSession = session;
  state.sessionClock = anchor_session(session, at(kBoot, kWall));
  const ClockReading jumped = at(kBoot + 3000, kWall + 3000 + 2 * kHour);
  // Pushing the same session unchanged keeps the old anchor despite the two-hour wall jump; a
  // changed end or id is anchored anew at the push reading.
  EXPECT_EQ(pushed_session_clock(state, session, jumped), state.sessionClock);
  FocusSession longer = session;
  longer.endAt += kMinute;
  EXPECT_EQ(pushed_session_clock(state, longer, jumped), anchor_session(longer, jumped));
  FocusSession other = session;
  other.id = "t";
  EXPECT_EQ(pushed_session_clock(state, other, jumped), anchor_session(other, jumped));
  // A push without a session leaves the anchor as it was.
  EXPECT_EQ(pushed_session_clock(state, std::nullopt, jumped), state.sessionClock);
  // Pushed again in a new boot: anchored anew, and the wall clock decides.
  EXPECT_EQ(pushed_session_clock(state, session, at(10, kWall, "boot-2")), anchor_session(session, at(10, kWall, "boot-2")));
}

TEST(SessionClock, CopiesMeetOnTheEarliestAnchorThatFits) {
  const FocusSession session = session_ending(kWall + 10 * kMinute);
  const SessionClock early = anchor_session(session, at(kBoot, kWall));
  const SessionClock late = anchor_session(session, at(kBoot + 5000, kWall + 5000 + 2 * kHour));
  const ClockReading now = at(kBoot + 6000, kWall + 6000 + 2 * kHour);
  // Whichever argument holds it, the earlier fitting anchor wins.
  EXPECT_EQ(merged_session_clock(session, late, early, now), early);
  EXPECT_EQ(merged_session_clock(session, early, late, now), early);
  SessionClock stale = early;
  stale.sessionId = "old";
  // An anchor of another session does not fit, so the other copy is used; when neither fits, the
  // session is anchored at `now`.
  EXPECT_EQ(merged_session_clock(session, stale, late, now), late);
  EXPECT_EQ(merged_session_clock(session, late, stale, now), late);
  EXPECT_EQ(merged_session_clock(session, stale, std::nullopt, now), anchor_session(session, now));
  // Without a session, the first copy is kept when present, otherwise the second.
  EXPECT_EQ(merged_session_clock(std::nullopt, stale, late, now), stale);
  EXPECT_EQ(merged_session_clock(std::nullopt, std::nullopt, late, now), late);
}

// The anchor travels in the state file after revision; a file without it, or
// with one that cannot be read, still loads and its session is anchored then.
TEST(SessionClock, TheStateFileCarriesTheAnchorAndOlderFilesLoad) {
  AgentState state;
  // Fields in their written order: sessionId, endAt, bootId, bootMs, wallMs.
  state.sessionClock = SessionClock{"s", 2, "b", 3, 4};
  // The sessionClock key follows revision, and reading the output back gives an equal state.
  EXPECT_EQ(to_compact(state),
            R"({"activeSession":null,"scene":null,"appRules":[],"events":[],"enforce":false,)"
            R"("lastAction":"idle","lastScan":null,"revision":0,)"
            R"("sessionClock":{"sessionId":"s","endAt":2,"bootId":"b","bootMs":3,"wallMs":4}})");
  EXPECT_EQ(parse_agent_state(to_compact(state)), state);

  test::TempHome home;
  // The end is set from the real clock, so the loaded session is still live.
  const TimeMs end = now_ms() + 10 * kMinute;
  const std::string session = R"({"id":"s","sceneName":"n","forceLevel":"deadlock","startAt":1,"endAt":)" +
                              std::to_string(end) + "}";
  const std::string head = R"({"activeSession":)" + session +
                           R"(,"scene":null,"appRules":[],"events":[],"enforce":true,"lastAction":"x","lastScan":null)";
  // Two files: one without revision or sessionClock, and one whose sessionClock has a numeric
  // sessionId. Both load, the session gets an anchor that fits the current clocks, runs in strict
  // mode, and has more than nine minutes left.
  for (const std::string& tail : {std::string("}"), std::string(R"(,"revision":1,"sessionClock":{"sessionId":7}})")}) {
    test::write_file(state_file(), head + tail);
    const AgentState loaded = load_state();
    ASSERT_TRUE(loaded.activeSession) << tail;
    ASSERT_TRUE(loaded.sessionClock) << tail;
    EXPECT_TRUE(anchor_fits(*loaded.sessionClock, *loaded.activeSession, read_clocks())) << tail;
    EXPECT_EQ(agent_mode(loaded), "strict") << tail;
    EXPECT_GT(session_remaining_ms(loaded), 9 * kMinute) << tail;
  }
}

}  // namespace
}  // namespace quillaven
