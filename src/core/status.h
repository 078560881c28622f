// The status report that the extension and the status page read.
#pragma once

#include "core/records.h"
#include "core/shared_agent.h"

namespace quillaven {

// Mode-dependent keys are derived now, not from what the state stored.
// Looks at the LaunchAgent file: never called with the agent's lock held.
AgentStatus status_from_state(const AgentState& state);

// The report of the shared state: a copy taken under the agent's lock (all
// that waits for it), the rest worked out after.
AgentStatus current_status(const SharedAgent& agent);

// How this process's bridge listener fared, for the status report: the window
// says so when another program holds the port, since the extension then talks
// to that program instead. Set once by the listener thread.
enum class BridgeListener { starting, listening, port_taken, failed };
void set_bridge_listener(BridgeListener state);
BridgeListener bridge_listener();

}  // namespace quillaven
