#include "core/agent_mode.h"

#include <chrono>

namespace quillaven {

TimeMs now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<TimeMs>(duration_cast<milliseconds>(since).count());
}

std::string iso_like_now() { return std::to_string(now_ms()); }

std::string_view agent_mode_at(const std::optional<FocusSession>& session, TimeMs now) {
  if (!session || now >= session->endAt) return "idle";
  if (session->forceLevel) {
    const std::string& level = *session->forceLevel;
    if (level == "deadlock") return "strict";
    if (level == "standard" || level == "trial" || level == "light") return "standard";
  }
  return "debug";
}

std::string_view agent_mode(const std::optional<FocusSession>& session) {
  return agent_mode_at(session, now_ms());
}

bool should_enforce_apps(const std::optional<FocusSession>& session) {
  const auto mode = agent_mode(session);
  return mode == "strict" || mode == "standard";
}

bool is_quit_protected_active(const AgentState& state) {
  return should_enforce_apps(state.activeSession);
}

}  // namespace quillaven
