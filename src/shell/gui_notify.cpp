// Desktop notifications of blocks. What is due is decided on the watcher's
// thread after each of its passes (core/block_notices.h), in a glance at the
// newest events. The desktop's own notification settings are the only switch.
//
// Nothing here waits for the notification service on the event loop, or on
// the watcher: each system's way of handing a notice to its service is in
// gui_notify_linux.cpp or gui_notify_macos.cpp (gui_notify.h).
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "core/agent_mode.h"
#include "core/block_notices.h"
#include "core/session_clock.h"
#include "enforce/scanner.h"
#include "shell/commands.h"
#include "shell/gui.h"
#include "shell/gui_notify.h"

namespace quillaven {

namespace {

bool loop_open = false;  // under notification_mutex()

// The watcher's after-pass hook.
void announce_blocks(const SharedAgent& agent) {
  static BlockNoticeMemory memory;  // the watcher thread's alone
  const std::vector<BlockNotice> due = with_state(
      agent, [](AgentState& s) {
        return block_notices_due(memory, session_is_live(s) ? s.activeSession : std::nullopt, s.events, now_ms());
      });
  if (due.empty()) return;
  std::lock_guard lock(notification_mutex());
  if (!loop_open) return;
  for (const BlockNotice& notice : due) send_notification(block_notice_title(notice), block_notice_body(notice));
}

}  // namespace

std::mutex& notification_mutex() {
  static std::mutex mutex;
  return mutex;
}

void say_no_notification_service_once() {
  static bool said = false;
  if (said) return;
  std::fprintf(stderr, "[Quillaven] no desktop notification service answered; blocks are not announced\n");
  std::fflush(stderr);
  said = true;
}

void start_block_notifications() {
  {
    std::lock_guard lock(notification_mutex());
    loop_open = true;
  }
  set_after_pass_hook(&announce_blocks);
}

void stop_block_notifications() {
  set_after_pass_hook(nullptr);
  {
    std::lock_guard lock(notification_mutex());
    loop_open = false;
  }
  forget_shown_notifications();
}

}  // namespace quillaven
