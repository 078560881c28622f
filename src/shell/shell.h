// The desktop shell: one web-view window showing the status page.
#pragma once

#include "core/shared_agent.h"

namespace quillaven {

// Runs the window's event loop on the calling (main) thread. It ends the
// process itself when the application exits (status 0 once the window has
// closed), without running static destructors under the agent's other
// threads; a shell that cannot start stops the process with status 101.
int run_shell(SharedAgent agent, int argc, char** argv);

}  // namespace quillaven
