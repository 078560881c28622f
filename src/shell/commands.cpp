/*
 * Maps each command name the status page sends to its handler and wraps the result as a
 * CommandReply. Status and abandon answers are always ok with compact JSON, while the dashboard
 * outcomes are ok or rejected depending on whether they carry a result. abandon_focus changes the
 * state under its lock and saves afterwards.
 */
#include "shell/commands.h"


#include "browser/dashboard.h"
#include "browser/extension_discovery.h"
#include "core/abandon.h"
#include "core/status.h"
#include "core/store.h"

namespace quillaven {

namespace {

// An outcome with a result answers ok with that result's compact JSON; otherwise its error text
// becomes the rejection.
CommandReply from_outcome(const DashboardOpenOutcome& outcome) {
  if (outcome.result) return {true, to_compact(*outcome.result)};
  return {false, outcome.error};
}

}  // namespace

AgentStatus agent_status(const SharedAgent& agent) { return current_status(agent); }

ExtensionStatus extension_status() {
  ExtensionStatus status;
  status.extensionId = find_quillaven_extension_id();
  status.installed = status.extensionId.has_value();
  return status;
}

AbandonResult abandon_focus(const SharedAgent& agent) {
  // The check for a session and the abandon run in one with_state call, so the session cannot
  // change between them.
  const bool abandoned = with_state(agent, [&](AgentState& s) {
    if (!s.activeSession) return false;
    abandon_active_session(agent, s);
    return true;
  });
  // With no session nothing changed and nothing is saved, yet the reply is still ok.
  if (!abandoned) return AbandonResult{true, std::string(kNoSessionMessage)};
  (void)save_agent(agent);
  return AbandonResult{true, std::string(kAbandonedMessage)};
}

bool command_may_block(std::string_view name) {
  // abandon_focus saves, which may wait kLockWait for the state file's lock.
  return name == "extension_status" || name == "open_dashboard" || name == "prepare_extension_install" ||
         name == "abandon_focus";
}

CommandReply dispatch_command(const SharedAgent& agent, std::string_view name) {
  if (name == "agent_status") return {true, to_compact(agent_status(agent))};
  if (name == "extension_status") return {true, to_compact(extension_status())};
  if (name == "abandon_focus") return {true, to_compact(abandon_focus(agent))};
  if (name == "open_dashboard") return from_outcome(open_dashboard());
  if (name == "prepare_extension_install") return from_outcome(prepare_extension_install());
  return {false, "unknown command: " + std::string(name)};
}

}  // namespace quillaven
