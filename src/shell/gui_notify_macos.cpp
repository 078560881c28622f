// macOS: the toolkit's notification, handed to the event loop, where showing
// it does not wait for anything (not verified on a Mac).
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/notifmsg.h>

#include "shell/gui_notify.h"

namespace quillaven {

namespace {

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
    say_no_notification_service_once();
    return;
  }
  shown.push_back(std::move(message));
  if (shown.size() > kNotificationsKept) shown.pop_front();
}

}  // namespace

void send_notification(const std::string& title, const std::string& body) {
  wxTheApp->CallAfter([title, body] { show_notification(title, body); });
}

void forget_shown_notifications() { shown.clear(); }

}  // namespace quillaven
