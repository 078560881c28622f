// The status report that the extension and the status page read.
#pragma once

#include "core/records.h"

namespace quillaven {

// Mode-dependent keys are derived now, not from what the state stored.
// Callers hold the SharedAgent lock.
AgentStatus status_from_state(const AgentState& state);

}  // namespace quillaven
