// The clock and the agent mode derived from the active session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace quillaven {

// Milliseconds since the Unix epoch; 0 when the clock reads before 1970.
TimeMs now_ms();
// now_ms() as plain decimal digits: the form of every createdAt.
std::string iso_like_now();

// "idle", "debug", "standard" or "strict". Never stored: a session stops being
// live the very millisecond its endAt is reached.
std::string_view agent_mode(const std::optional<FocusSession>& session);
std::string_view agent_mode_at(const std::optional<FocusSession>& session, TimeMs now);
// The mode of a session with `remaining` milliseconds left (idle at 0).
std::string_view agent_mode_left(const std::optional<FocusSession>& session, TimeMs remaining);
bool should_enforce_apps(const std::optional<FocusSession>& session);

// The same for the state's session, measured by its session clock (see
// core/session_clock.h): what every decision to protect asks.
std::string_view agent_mode(const AgentState& state);
bool should_enforce_apps(const AgentState& state);
bool is_quit_protected_active(const AgentState& state);

}  // namespace quillaven
