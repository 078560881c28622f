// Ending a session early: the extension's stop and the window's Abandon Session.
#pragma once

#include "core/records.h"

namespace quillaven {

// The event the state's active session (there must be one) leaves when
// abandoned: its mode as it stands now (so "idle" for one already past its
// end), and this process's pid.
DistractionEvent make_abandon_event(const AgentState& state);

// Records the abandon event of the active session, if any, in the state's list
// (not trimmed: the scanner's next event does that) and in the event log; then
// clears the session, stops enforcing and sets lastAction. Does not save.
// Callers hold the SharedAgent lock.
void abandon_session(AgentState& state);

}  // namespace quillaven
