// Quit protection: (re)installing the helper LaunchAgent in the background, and
// the helper's check that brings the main application back.
#pragma once

#include <optional>
#include <string>

namespace quillaven {

// Starts the protection thread (install, then kickstart) and returns at once.
void ensure_quit_protection_async();

// Probes the bridge port; when nothing accepts, opens the application bundle.
// nullopt on success, else the error text.
std::optional<std::string> ensure_main_app_running();

}  // namespace quillaven
