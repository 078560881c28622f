// The desktop shell: one web-view window showing the status page.
#pragma once

#include "core/shared_agent.h"

namespace quillaven {

// Runs the window's event loop on the calling (main) thread; returns the
// process's exit status when the application ends.
int run_shell(SharedAgent agent, int argc, char** argv);

}  // namespace quillaven
