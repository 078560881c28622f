// Linux: one sender thread at a time makes the D-Bus call
// (org.freedesktop.Notifications.Notify), so at most one call is outstanding.
// A call without an answer within kAnswerWait is given up and no call is made
// for kQuietAfterSilence (a service that takes calls and never answers would
// otherwise hold each one for D-Bus's 25 s); standard error says so once.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include <dlfcn.h>

#include "shell/gui.h"
#include "shell/gui_notify.h"
#include "sys/threads.h"

namespace quillaven {

namespace {

using Clock = std::chrono::steady_clock;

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
Sender sender;  // under notification_mutex()

void send_queued() {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::lock_guard lock(notification_mutex());
      if (sender.queued.empty()) {
        sender.running = false;
        return;
      }
      next = std::move(sender.queued.front());
      sender.queued.pop_front();
    }
    const Outcome outcome = notify(next.first, next.second);
    std::lock_guard lock(notification_mutex());
    if (outcome == Outcome::failed) say_no_notification_service_once();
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

}  // namespace

// With notification_mutex() held.
void send_notification(const std::string& title, const std::string& body) {
  if (Clock::now() < sender.quiet_until || sender.queued.size() >= kQueued) return;
  sender.queued.emplace_back(title, body);
  if (sender.running) return;
  sender.running = spawn_detached(send_queued);
  if (!sender.running) sender.queued.clear();
}

void forget_shown_notifications() {}

}  // namespace quillaven
