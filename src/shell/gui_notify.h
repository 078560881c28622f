// The desktop's notification service as the window's block notices reach it:
// one file per system (gui_notify_linux.cpp, gui_notify_macos.cpp), the build
// takes its own. Nothing here waits for the service on the event loop or on
// the watcher's thread.
#pragma once

#include <mutex>
#include <string>

namespace quillaven {

// Guards the hand-over from the watcher's thread while the application lives.
std::mutex& notification_mutex();

// Hands one notification to the service; with notification_mutex() held.
void send_notification(const std::string& title, const std::string& body);

// Drops what the toolkit keeps of shown notifications; on the event loop.
void forget_shown_notifications();

// Says once on standard error that no notification service answered; under
// notification_mutex() or on the event loop.
void say_no_notification_service_once();

}  // namespace quillaven
