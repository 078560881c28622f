// The native commands that the status page calls by name.
#pragma once

#include <string>
#include <string_view>

#include "core/block_notices.h"
#include "core/records.h"
#include "core/shared_agent.h"

namespace quillaven {

// What a command answers: ok with a compact JSON result, or an error text that
// the page's call is rejected with.
struct CommandReply {
  bool ok = false;
  std::string payload;
};

// Runs the named command. Names other than the five are rejected with an
// unknown-command error and change nothing.
CommandReply dispatch_command(const SharedAgent& agent, std::string_view name);

// True for the commands that wait on files, file locks or child processes
// (extension_status, open_dashboard, prepare_extension_install, abandon_focus):
// the shell runs them off its event-loop thread and answers the page when
// they are done.
bool command_may_block(std::string_view name);

// The commands themselves.
AgentStatus agent_status(const SharedAgent& agent);
ExtensionStatus extension_status();
// Ends any active session (whatever its force level): records an "abandoned"
// event in the state and the event log, clears the session and saves.
AbandonResult abandon_focus(const SharedAgent& agent);

inline constexpr std::string_view kNoSessionMessage = "There is no active focus session.";
inline constexpr std::string_view kAbandonedMessage =
    "Focus session abandoned. App blocking stopped and the event was recorded.";

// The desktop notification of a block: "<label> was closed", "<scene> until
// <end>", the end as hours and minutes of the local time ("Deep Work until 15:30").
inline constexpr std::string_view kBlockNoticeTitleAfterLabel = " was closed";
inline constexpr std::string_view kBlockNoticeBodyBeforeEnd = " until ";
std::string block_notice_title(const BlockNotice& notice);
std::string block_notice_body(const BlockNotice& notice);

}  // namespace quillaven
