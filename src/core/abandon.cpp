/*
 * Ends a session early. make_abandon_event builds the record of the abandonment from the live
 * state. abandon_session first checks that the caller still means the active session.
 * abandon_active_session then records the event, clears the session, stops enforcing and marks the
 * change.
 */
#include "core/abandon.h"

#include <unistd.h>

#include "core/agent_mode.h"
#include "core/store.h"

namespace quillaven {

DistractionEvent make_abandon_event(const AgentState& state) {
  const FocusSession& session = *state.activeSession;
  DistractionEvent event;
  // Read from the state before anything is cleared, so a session already past its end is recorded
  // as "idle".
  event.rawValue = std::string(agent_mode(state));
  event.id = "event-" + std::to_string(now_ms()) + "-abandon";
  event.sessionId = session.id;
  event.targetType = "agent";
  event.targetName = "Abandon Session";
  event.pid = static_cast<std::uint32_t>(::getpid());
  event.action = "abandoned";
  event.createdAt = iso_like_now();  // read after the time in id
  return event;
}

bool abandon_session(const SharedAgent& agent, AgentState& state, const std::string& session_id) {
  if (!state.activeSession || state.activeSession->id != session_id) return false;
  abandon_active_session(agent, state);
  return true;
}

void abandon_active_session(const SharedAgent& agent, AgentState& state) {
  // The event is built before the reset because make_abandon_event dereferences activeSession;
  // with no session, nothing is kept.
  if (state.activeSession) keep_event(agent, state, make_abandon_event(state));
  state.activeSession.reset();
  state.enforce = false;
  state.lastAction = "session-abandoned";
  mark_session_change(agent, state);
}

}  // namespace quillaven
