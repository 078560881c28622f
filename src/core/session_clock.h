// How long a live session has left in real time, whatever the wall clock says.
//
// Changing the date is the easiest way around any blocker, so a session is not
// measured on the wall clock: its length is fixed when it arrives (its endAt
// minus the wall clock then) and it ends once that much time has passed on the
// boot clock, which counts sleep and which no change of the date moves. The
// moment of arrival on both clocks (the anchor, AgentState::sessionClock) is
// saved with the state, so the window, the helper and any restart within the
// same boot agree; a session pushed again unchanged keeps its anchor. After a
// reboot the boot clock starts again and the wall clock decides once more.
//
// While the wall clock keeps step with the boot clock (within kClockSlackMs)
// the wall clock decides as it always did, to the millisecond.
//
// Everything but read_clocks and the session_* functions at the end is pure:
// the clocks come in as a reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.h"

namespace quillaven {

// How far the two clocks may part before the boot clock decides.
constexpr std::int64_t kClockSlackMs = 1000;
// A move of the wall clock past this is told in the log.
constexpr std::int64_t kClockJumpLoggedMs = 60'000;

struct ClockReading {
  std::string bootId;
  std::uint64_t bootMs = 0;
  TimeMs wallMs = 0;
};

// Both clocks now.
ClockReading read_clocks();

// The anchor of a session arriving at `now`.
SessionClock anchor_session(const FocusSession& session, const ClockReading& now);

// True when `clock` is this session's (same id and end) and this boot's.
bool anchor_fits(const SessionClock& clock, const FocusSession& session, const ClockReading& now);

// How far the wall clock has moved against the boot clock since the anchor
// (positive: set forward).
std::int64_t wall_drift_ms(const SessionClock& clock, const ClockReading& now);

// Milliseconds the session has left (0: ended, or none). Without a fitting
// anchor the wall clock decides.
TimeMs remaining_ms_at(const std::optional<FocusSession>& session, const std::optional<SessionClock>& clock,
                       const ClockReading& now);

// The anchor after a push of `pushed` over `before`: the same session (id and
// end) keeps its anchor, any other is anchored now. Without a session the old
// anchor stays, so that the ended session pushed again gets no new length.
std::optional<SessionClock> pushed_session_clock(const AgentState& before, const std::optional<FocusSession>& pushed,
                                                 const ClockReading& now);

// The anchor of `session` when two copies of the state meet (both processes'
// saves, or a state read from the file): the earliest that fits it (the one
// taken nearest the session's arrival), else one taken now.
std::optional<SessionClock> merged_session_clock(const std::optional<FocusSession>& session,
                                                 const std::optional<SessionClock>& mine,
                                                 const std::optional<SessionClock>& theirs, const ClockReading& now);

// The state's session by the real clocks. session_remaining_ms also logs, once
// per jump, a wall clock that has moved more than kClockJumpLoggedMs.
TimeMs session_remaining_ms(const AgentState& state);
bool session_is_live(const AgentState& state);

}  // namespace quillaven
