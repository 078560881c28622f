// Ending a session early: the extension's stop and the window's Abandon Session.
#pragma once

#include <string>

#include "core/records.h"
#include "core/shared_agent.h"

namespace quillaven {

// The event the state's active session (there must be one) leaves when
// abandoned: its mode as it stands now (so "idle" for one already past its
// end), and this process's pid.
DistractionEvent make_abandon_event(const AgentState& state);

// With the agent's lock held: abandons the active session if it is the one
// named `session_id` (a session pushed since the caller looked is not
// abandoned). Records its abandon event (keep_event: the list and, with the
// next save, the event log), clears the session, stops enforcing, sets
// lastAction and marks the change. Does not save. False when that session is
// not the active one.
bool abandon_session(const SharedAgent& agent, AgentState& state, const std::string& session_id);

// The same for whatever session is active now; with none, only clears and
// sets lastAction.
void abandon_active_session(const SharedAgent& agent, AgentState& state);

}  // namespace quillaven
