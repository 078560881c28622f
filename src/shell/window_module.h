// The window is a module that the executable loads only in windowed mode: the
// helper, which runs for as long as the user is logged in, never maps the
// toolkit and web engine libraries.
#pragma once

#include "core/shared_agent.h"

// The module's one entry point; what run_shell does with the window (see shell.h).
extern "C" int quillaven_window_main(quillaven::SharedAgent* agent, int argc, char** argv);

namespace quillaven {

inline constexpr const char* kWindowEntryName = "quillaven_window_main";

}  // namespace quillaven
