// Desktop notifications of blocks. What is due is decided on the watcher's
// thread after each of its passes (core/block_notices.h), in a glance at the
// newest events; the toolkit's notification (libnotify over D-Bus on Linux,
// the notification centre on macOS) is shown on the event loop's thread. The
// desktop's own notification settings are the only switch.
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/notifmsg.h>

#include "core/agent_mode.h"
#include "core/block_notices.h"
#include "enforce/scanner.h"
#include "shell/commands.h"
#include "shell/gui.h"

namespace quillaven {

namespace {

// Shown notifications are kept for a while: the toolkit's object is what
// answers the service's later signals about its notification.
constexpr std::size_t kNotificationsKept = 8;

// Event-loop thread only.
std::deque<std::unique_ptr<wxNotificationMessage>> shown;
bool said_unavailable = false;

// Guards the hand-over from the watcher's thread while the application lives.
std::mutex loop_mutex;
bool loop_open = false;

void show_notification(const std::string& title, const std::string& body) {
  auto message = std::make_unique<wxNotificationMessage>(wxString::FromUTF8(title), wxString::FromUTF8(body));
  bool ok = false;
  {
    // The toolkit would log its reason on standard error at every failure.
    wxLogNull quiet;
    ok = message->Show();
  }
  if (!ok) {
    // No notification service is not an error: blocking goes on unannounced.
    if (!said_unavailable) {
      std::fprintf(stderr, "[Quillaven] no desktop notification service answered; blocks are not announced\n");
      std::fflush(stderr);
      said_unavailable = true;
    }
    return;
  }
  shown.push_back(std::move(message));
  if (shown.size() > kNotificationsKept) shown.pop_front();
}

// The watcher's after-pass hook.
void announce_blocks(const SharedAgent& agent) {
  static BlockNoticeMemory memory;  // the watcher thread's alone
  const std::vector<BlockNotice> due = with_state(
      agent, [](AgentState& s) { return block_notices_due(memory, s.activeSession, s.events, now_ms()); });
  if (due.empty()) return;
  std::lock_guard lock(loop_mutex);
  if (!loop_open) return;
  for (const BlockNotice& notice : due) {
    wxTheApp->CallAfter([title = block_notice_title(notice), body = block_notice_body(notice)] {
      show_notification(title, body);
    });
  }
}

}  // namespace

void start_block_notifications() {
  {
    std::lock_guard lock(loop_mutex);
    loop_open = true;
  }
  set_after_pass_hook(&announce_blocks);
}

void stop_block_notifications() {
  set_after_pass_hook(nullptr);
  {
    std::lock_guard lock(loop_mutex);
    loop_open = false;
  }
  shown.clear();
}

}  // namespace quillaven
