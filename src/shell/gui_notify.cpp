// Desktop notifications of blocks. What is due is decided on the watcher's
// thread after each of its passes (core/block_notices.h), in a glance at the
// newest events. The desktop's own notification settings are the only switch.
//
// Nothing here waits for the notification service on the event loop, or on
// the watcher: on Linux one sender thread at a time makes the D-Bus call
// (org.freedesktop.Notifications.Notify), so at most one call is outstanding.
// A call without an answer within kAnswerWait is given up and no call is made
// for kQuietAfterSilence (a service that takes calls and never answers would
// otherwise hold each one for D-Bus's 25 s); standard error says so once.
// macOS hands the toolkit's notification to the event loop, where showing it
// does not wait for anything (not verified on a Mac).
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/notifmsg.h>

#if !defined(__APPLE__)
#include <dlfcn.h>
#endif

#include "core/agent_mode.h"
#include "core/block_notices.h"
#include "core/session_clock.h"
#include "enforce/scanner.h"
#include "shell/commands.h"
#include "shell/gui.h"
#include "sys/threads.h"

namespace quillaven {

namespace {

using Clock = std::chrono::steady_clock;

// Guards the hand-over from the watcher's thread while the application lives.
std::mutex loop_mutex;
bool loop_open = false;

void say_unavailable_once() {
  static bool said = false;  // under loop_mutex or the event loop's alone
  if (said) return;
  std::fprintf(stderr, "[Quillaven] no desktop notification service answered; blocks are not announced\n");
  std::fflush(stderr);
  said = true;
}

#if defined(__APPLE__)

// Shown notifications are kept for a while: the toolkit's object is what
// answers the service's later signals about its notification.
constexpr std::size_t kNotificationsKept = 8;
std::deque<std::unique_ptr<wxNotificationMessage>> shown;  // event-loop thread only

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
    say_unavailable_once();
    return;
  }
  shown.push_back(std::move(message));
  if (shown.size() > kNotificationsKept) shown.pop_front();
}

void send(const std::string& title, const std::string& body) {
  wxTheApp->CallAfter([title, body] { show_notification(title, body); });
}

void forget_shown() { shown.clear(); }

#else

constexpr auto kAnswerWait = std::chrono::seconds(3);
constexpr auto kQuietAfterSilence = std::chrono::minutes(10);
constexpr std::size_t kQueued = 8;

// GIO's D-Bus client, reached through the library the toolkit already loaded
// (the window module has no build-time dependency on GLib's headers).
using BusGetSync = void* (*)(int bus_type, void* cancellable, void** error);
using VariantNewParsed = void* (*)(const char* format, ...);
using CallSync = void* (*)(void* connection, const char* bus_name, const char* path, const char* interface,
                           const char* method, void* parameters, const void* reply_type, int flags, int timeout_ms,
                           void* cancellable, void** error);
using Unref = void (*)(void*);

template <typename F>
F gio_function(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

constexpr int kSessionBus = 2;  // G_BUS_TYPE_SESSION

enum class Outcome { shown, failed, silent };

// One Notify call on the sender thread; waits kAnswerWait at most.
Outcome notify(const std::string& title, const std::string& body) {
  static const auto bus_get = gio_function<BusGetSync>("g_bus_get_sync");
  static const auto parsed = gio_function<VariantNewParsed>("g_variant_new_parsed");
  static const auto call = gio_function<CallSync>("g_dbus_connection_call_sync");
  static const auto variant_unref = gio_function<Unref>("g_variant_unref");
  static const auto error_free = gio_function<Unref>("g_error_free");
  if (!bus_get || !parsed || !call || !variant_unref || !error_free) return Outcome::failed;
  void* error = nullptr;
  // The shared session connection, kept for the process's life.
  static void* const bus = bus_get(kSessionBus, nullptr, &error);
  if (error) error_free(error);
  if (!bus) return Outcome::failed;
  void* args = parsed("(%s, %u, %s, %s, %s, @as [], @a{sv} {}, %i)", QUILLAVEN_PRODUCT_NAME, 0u, "",
                      title.c_str(), body.c_str(), -1);
  if (!args) return Outcome::failed;
  error = nullptr;
  const auto start = Clock::now();
  void* reply = call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     "org.freedesktop.Notifications", "Notify", args, nullptr, 0,
                     static_cast<int>(std::chrono::milliseconds(kAnswerWait).count()), nullptr, &error);
  if (reply) {
    variant_unref(reply);
    return Outcome::shown;
  }
  if (error) error_free(error);
  return Clock::now() - start >= kAnswerWait - std::chrono::milliseconds(100) ? Outcome::silent : Outcome::failed;
}

struct Sender {
  std::deque<std::pair<std::string, std::string>> queued;
  bool running = false;
  Clock::time_point quiet_until{};
  bool said_silent = false;
};
Sender sender;  // under loop_mutex

void send_queued() {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::lock_guard lock(loop_mutex);
      if (sender.queued.empty()) {
        sender.running = false;
        return;
      }
      next = std::move(sender.queued.front());
      sender.queued.pop_front();
    }
    const Outcome outcome = notify(next.first, next.second);
    std::lock_guard lock(loop_mutex);
    if (outcome == Outcome::failed) say_unavailable_once();
    if (outcome == Outcome::silent) {
      sender.quiet_until = Clock::now() + kQuietAfterSilence;
      sender.queued.clear();
      if (!std::exchange(sender.said_silent, true)) {
        std::fprintf(stderr,
                     "[Quillaven] the desktop notification service did not answer; blocks are not announced for "
                     "ten minutes\n");
        std::fflush(stderr);
      }
    }
  }
}

// With loop_mutex held.
void send(const std::string& title, const std::string& body) {
  if (Clock::now() < sender.quiet_until || sender.queued.size() >= kQueued) return;
  sender.queued.emplace_back(title, body);
  if (sender.running) return;
  sender.running = spawn_detached(send_queued);
  if (!sender.running) sender.queued.clear();
}

void forget_shown() {}

#endif

// The watcher's after-pass hook.
void announce_blocks(const SharedAgent& agent) {
  static BlockNoticeMemory memory;  // the watcher thread's alone
  const std::vector<BlockNotice> due = with_state(
      agent, [](AgentState& s) {
        return block_notices_due(memory, session_is_live(s) ? s.activeSession : std::nullopt, s.events, now_ms());
      });
  if (due.empty()) return;
  std::lock_guard lock(loop_mutex);
  if (!loop_open) return;
  for (const BlockNotice& notice : due) send(block_notice_title(notice), block_notice_body(notice));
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
  forget_shown();
}

}  // namespace quillaven
