// Placeholder until quit protection lands.
#include "protect/quit_protection.h"

namespace quillaven {
void ensure_quit_protection_async() {}
std::optional<std::string> ensure_main_app_running() { return std::nullopt; }
}  // namespace quillaven
