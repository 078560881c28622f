// Quit protection: (re)installing the helper LaunchAgent in the background, and
// the helper's check that brings the main application back.
#pragma once

#include <optional>
#include <string>

#include "protect/launch_agent.h"

namespace quillaven {

// Starts the protection thread (install, then kickstart, results dropped) and
// returns at once; false when the system refused the thread.
bool ensure_quit_protection_async();

// Probes the bridge port; when nothing of this user listens there, opens the
// application bundle.
// nullopt on success, else the error text.
std::optional<std::string> ensure_main_app_running();
std::optional<std::string> ensure_main_app_running(const ProgramLocation& where);

}  // namespace quillaven
