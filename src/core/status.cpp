/*
 * Builds the status report. current_status copies the state and the pending-save flag under the
 * agent's lock. status_from_state then derives mode, remaining time and enforcement from that copy
 * outside the lock, and adds the bridge listener's state from a process-wide atomic.
 */
#include "core/status.h"

#include <atomic>
#include <filesystem>
#include <utility>

#include "core/agent_mode.h"
#include "core/constants.h"
#include "core/session_clock.h"
#include "core/store.h"

namespace quillaven {

namespace {

// Reads "starting" until the listener thread stores its outcome.
std::atomic<BridgeListener> g_bridge_listener{BridgeListener::starting};

const char* bridge_text(BridgeListener state) {
  switch (state) {
    case BridgeListener::listening:
      return "listening";
    case BridgeListener::port_taken:
      return "port-taken";
    case BridgeListener::failed:
      return "failed";
    case BridgeListener::starting:
      break;
  }
  // Any value not matched above, including starting, reports "starting".
  return "starting";
}

}  // namespace

void set_bridge_listener(BridgeListener state) { g_bridge_listener.store(state); }

BridgeListener bridge_listener() { return g_bridge_listener.load(); }

AgentStatus status_from_state(const AgentState& state) {
  AgentStatus s;
  s.ok = true;
  s.remainingMs = session_remaining_ms(state);
  s.agentMode = std::string(agent_mode_left(state.activeSession, s.remainingMs));
  // Idle reports zero remaining even if the session clock still counts time.
  if (s.agentMode == "idle") s.remainingMs = 0;
  // Apps are enforced only in strict or standard mode, and quitting is allowed exactly when they
  // are not.
  s.enforce = s.agentMode == "strict" || s.agentMode == "standard";
  s.canQuit = !s.enforce;
  std::error_code ec;
  // The error_code overload makes a failed check read as not installed instead of throwing.
  s.helperInstalled = std::filesystem::is_regular_file(launch_agent_file(), ec);
  s.port = kBridgePort;
  s.intervalMs = static_cast<std::uint64_t>(kScanPeriod.count());
  s.session = state.activeSession;
  if (state.scene) s.sceneName = state.scene->name;
  s.appRules = state.appRules;
  s.eventCount = state.events.size();
  s.events = state.events;
  s.lastAction = state.lastAction;
  s.lastScan = state.lastScan;
  s.bridge = bridge_text(bridge_listener());
  return s;
}

AgentStatus current_status(const SharedAgent& agent) {
  // save_pending is read under the same lock as the copy, so the two agree.
  auto [copy, pending] = with_state(agent, [&](AgentState& s) { return std::pair{s, save_pending(agent)}; });
  AgentStatus status = status_from_state(copy);
  status.savePending = pending;
  return status;
}

}  // namespace quillaven
