// The processes a macOS login session cannot lose.
#include "enforce/essential_processes.h"

#include <array>

namespace quillaven {

namespace {

// An entry with a bundle_id is spared after an identity match only when the rule's identifier
// equals it, ASCII case ignored. For example, "com.apple.finder" is spared, but a process matched
// by some other app's identifier is not, even if it is called Finder. Entries with an empty
// bundle_id, such as WindowServer and launchd, are found by name only. "NotificationCenter" (18
// bytes) and "universalaccessd" (16) may be listed cut short and are then found by prefix.
constexpr std::array kEssential = {
    EssentialProcess{"loginwindow", "com.apple.loginwindow",
                     "the login session itself: the user is logged out and unsaved work in every app is lost"},
    EssentialProcess{"WindowServer", "", "draws every window: the session ends"},
    EssentialProcess{"launchd", "", "starts and keeps every process of the session"},
    EssentialProcess{"Dock", "com.apple.dock", "the Dock, the app switcher, Mission Control and Launchpad"},
    EssentialProcess{"SystemUIServer", "com.apple.systemuiserver", "the menu bar's status items"},
    EssentialProcess{"ControlCenter", "com.apple.controlcenter", "the menu bar's Control Center and clock"},
    EssentialProcess{"NotificationCenter", "com.apple.notificationcenterui", "notifications and widgets"},
    EssentialProcess{"WindowManager", "com.apple.WindowManager", "Stage Manager and the arrangement of windows"},
    EssentialProcess{"Finder", "com.apple.finder", "the desktop and every file window"},
    EssentialProcess{"cfprefsd", "", "every app's settings"},
    EssentialProcess{"distnoted", "", "notices between the session's processes"},
    EssentialProcess{"UserEventAgent", "", "the session's system events"},
    EssentialProcess{"lsd", "", "Launch Services: opening apps and documents"},
    EssentialProcess{"pboard", "", "the clipboard"},
    EssentialProcess{"universalaccessd", "", "the accessibility settings the user relies on"},
};

}  // namespace

// The array has static storage, so callers may keep the entry pointers essential_process hands
// out.
std::span<const EssentialProcess> essential_processes() { return kEssential; }

}  // namespace quillaven
