/*
 * Derives the agent's mode from a session and its time left. agent_mode_at turns a wall-clock
 * reading into remaining milliseconds, and agent_mode_left maps that and forceLevel to a mode. The
 * enforce checks reduce the mode to strict or standard. The AgentState overloads take the time
 * left from the session clock instead.
 */
#include "core/agent_mode.h"

#include <chrono>

#include "core/session_clock.h"

namespace quillaven {

TimeMs now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned TimeMs, so it is clamped to 0.
  if (since.count() < 0) return 0;
  return static_cast<TimeMs>(duration_cast<milliseconds>(since).count());
}

std::string iso_like_now() { return std::to_string(now_ms()); }

std::string_view agent_mode_at(const std::optional<FocusSession>& session, TimeMs now) {
  // Subtracts only while now is below endAt, so it cannot underflow. For example, endAt 10000 and
  // now 9999 leaves 1 ms, while now 10000 leaves 0, which is idle.
  return agent_mode_left(session, session && now < session->endAt ? session->endAt - now : 0);
}

std::string_view agent_mode_left(const std::optional<FocusSession>& session, TimeMs remaining) {
  if (!session || remaining == 0) return "idle";
  if (session->forceLevel) {
    const std::string& level = *session->forceLevel;
    if (level == "deadlock") return "strict";
    if (level == "standard" || level == "trial" || level == "light") return "standard";
  }
  // A missing or unrecognised forceLevel falls through to "debug", which records but does not
  // enforce.
  return "debug";
}

std::string_view agent_mode(const std::optional<FocusSession>& session) {
  return agent_mode_at(session, now_ms());
}

namespace {
bool enforcing(std::string_view mode) { return mode == "strict" || mode == "standard"; }
}  // namespace

bool should_enforce_apps(const std::optional<FocusSession>& session) { return enforcing(agent_mode(session)); }

std::string_view agent_mode(const AgentState& state) {
  return agent_mode_left(state.activeSession, session_remaining_ms(state));
}

bool should_enforce_apps(const AgentState& state) { return enforcing(agent_mode(state)); }

bool is_quit_protected_active(const AgentState& state) { return should_enforce_apps(state); }

}  // namespace quillaven
