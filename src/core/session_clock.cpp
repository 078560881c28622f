/*
 * Works out how long the active focus session has left by reading the wall clock and a boot clock
 * together. An anchor records both clocks when a session arrives. While the anchor fits (same
 * session id and end, same boot, boot clock not behind it) and the clocks stay within
 * kClockSlackMs, the wall clock decides; otherwise the session's length at arrival minus boot time
 * elapsed decides. The push and merge helpers choose which anchor survives, and
 * session_remaining_ms also logs large jumps.
 */
#include "core/session_clock.h"

#include <cstdio>
#include <mutex>

#include "core/agent_mode.h"
#include "sys/boot_clock.h"

namespace quillaven {

namespace {

// Turns readings into signed values so that the differences taken below can go negative.
std::int64_t signed_ms(std::uint64_t v) { return static_cast<std::int64_t>(v); }

std::int64_t magnitude(std::int64_t v) { return v < 0 ? -v : v; }

// Says once per jump how far the wall clock moved: a jump is a change of the
// drift by more than kClockJumpLoggedMs since the last one told (or the start).
void log_clock_jump(const FocusSession& session, std::int64_t drift, TimeMs left) {
  static std::mutex mutex;
  // Shared by every session in the process. Example: told 0, drift +90000 logs +90 s and sets told
  // to 90000; a later drift of 0 moves told back to 0 without printing.
  static std::int64_t told = 0;
  std::lock_guard lock(mutex);
  if (magnitude(drift - told) <= kClockJumpLoggedMs) return;
  const std::int64_t moved = drift - told;
  told = drift;
  if (magnitude(drift) <= kClockJumpLoggedMs) return;  // back in step: nothing to keep apart
  std::fprintf(stderr,
               "[Quillaven] the wall clock moved %+lld s; session %s keeps its real length (%llu s left)\n",
               static_cast<long long>(moved / 1000), session.id.c_str(),
               static_cast<unsigned long long>(left / 1000));
  std::fflush(stderr);
}

}  // namespace

ClockReading read_clocks() {
  ClockReading r;
  r.bootId = boot_identity();
  r.bootMs = boot_clock_ms();
  r.wallMs = now_ms();
  return r;
}

SessionClock anchor_session(const FocusSession& session, const ClockReading& now) {
  return SessionClock{session.id, session.endAt, now.bootId, now.bootMs, now.wallMs};
}

bool anchor_fits(const SessionClock& clock, const FocusSession& session, const ClockReading& now) {
  // A boot clock behind the anchor belongs to another boot whose identity was
  // not known.
  return clock.sessionId == session.id && clock.endAt == session.endAt && clock.bootId == now.bootId &&
         now.bootMs >= clock.bootMs;
}

std::int64_t wall_drift_ms(const SessionClock& clock, const ClockReading& now) {
  // Example: the anchor has wall 1000 and boot 500, and now has wall 3601000 and boot 2000, so the
  // drift is 3600000 - 1500 = 3598500 (set forward).
  return (signed_ms(now.wallMs) - signed_ms(clock.wallMs)) - (signed_ms(now.bootMs) - signed_ms(clock.bootMs));
}

TimeMs remaining_ms_at(const std::optional<FocusSession>& session, const std::optional<SessionClock>& clock,
                       const ClockReading& now) {
  if (!session) return 0;
  // Clamped to 0 once endAt has passed, so the unsigned subtraction never wraps.
  const TimeMs by_wall = session->endAt > now.wallMs ? session->endAt - now.wallMs : 0;
  if (!clock || !anchor_fits(*clock, *session, now)) return by_wall;
  if (magnitude(wall_drift_ms(*clock, now)) <= kClockSlackMs) return by_wall;
  // Example: endAt is 1500000 past the anchor's wall time and the boot clock has advanced 600000,
  // so 900000 is left whatever the wall clock now says.
  const TimeMs length = session->endAt > clock->wallMs ? session->endAt - clock->wallMs : 0;
  // Never negative here, because anchor_fits required now.bootMs >= clock->bootMs.
  const std::uint64_t elapsed = now.bootMs - clock->bootMs;
  return length > elapsed ? length - elapsed : 0;
}

std::optional<SessionClock> pushed_session_clock(const AgentState& before, const std::optional<FocusSession>& pushed,
                                                 const ClockReading& now) {
  if (!pushed) return before.sessionClock;
  if (before.sessionClock && anchor_fits(*before.sessionClock, *pushed, now)) return before.sessionClock;
  return anchor_session(*pushed, now);
}

std::optional<SessionClock> merged_session_clock(const std::optional<FocusSession>& session,
                                                 const std::optional<SessionClock>& mine,
                                                 const std::optional<SessionClock>& theirs, const ClockReading& now) {
  // With no session, whichever anchor exists is kept, mine first.
  if (!session) return mine ? mine : theirs;
  const bool mine_fits = mine && anchor_fits(*mine, *session, now);
  const bool theirs_fits = theirs && anchor_fits(*theirs, *session, now);
  // On equal boot times, mine wins.
  if (mine_fits && theirs_fits) return theirs->bootMs < mine->bootMs ? theirs : mine;
  if (mine_fits) return mine;
  if (theirs_fits) return theirs;
  return anchor_session(*session, now);
}

TimeMs session_remaining_ms(const AgentState& state) {
  if (!state.activeSession) return 0;
  const ClockReading now = read_clocks();
  const TimeMs left = remaining_ms_at(state.activeSession, state.sessionClock, now);
  // Only a fitting anchor's drift is logged; a foreign or stale anchor says nothing.
  if (state.sessionClock && anchor_fits(*state.sessionClock, *state.activeSession, now))
    log_clock_jump(*state.activeSession, wall_drift_ms(*state.sessionClock, now), left);
  return left;
}

bool session_is_live(const AgentState& state) { return session_remaining_ms(state) > 0; }

}  // namespace quillaven
