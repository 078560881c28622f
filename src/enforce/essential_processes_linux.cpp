// The processes a Linux desktop session cannot lose.
#include "enforce/essential_processes.h"

#include <array>

namespace quillaven {

namespace {

// These entries carry no bundle identifier, so essential_process finds them by name only. The
// comparison is exact and case-sensitive, so "Xorg" and "Hyprland" must be written as the system
// lists them. Linux's comm keeps 15 bytes, and three names are longer: "gnome-session-binary" (20
// bytes), "dbus-broker-launch" (18) and "cinnamon-session" (16). Each is listed cut short, as in
// "gnome-session-b", and is found through the prefix match for names of at least 15 bytes. The
// first entry in order that matches wins, which decides the `why` that is reported.
constexpr std::array kEssential = {
    EssentialProcess{"systemd", "", "the user's service manager: every service of the session ends with it"},
    EssentialProcess{"dbus-daemon", "", "the session's message bus: the desktop's programs lose each other"},
    EssentialProcess{"dbus-broker", "", "the session's message bus: the desktop's programs lose each other"},
    EssentialProcess{"dbus-broker-launch", "", "the session's message bus: the desktop's programs lose each other"},
    EssentialProcess{"Xorg", "", "the display server: every window of the session closes"},
    EssentialProcess{"Xwayland", "", "the display server of X programs: all of their windows close"},
    EssentialProcess{"gnome-shell", "", "GNOME's shell and compositor: the desktop ends"},
    EssentialProcess{"gnome-session-binary", "", "GNOME's session manager: the user is logged out"},
    EssentialProcess{"gnome-session", "", "GNOME's session manager: the user is logged out"},
    EssentialProcess{"plasmashell", "", "KDE's desktop and panels"},
    EssentialProcess{"kwin_wayland", "", "KDE's compositor: the session ends"},
    EssentialProcess{"kwin_x11", "", "KDE's window manager"},
    EssentialProcess{"ksmserver", "", "KDE's session manager: the user is logged out"},
    EssentialProcess{"xfce4-session", "", "Xfce's session manager: the user is logged out"},
    EssentialProcess{"xfwm4", "", "Xfce's window manager"},
    EssentialProcess{"cinnamon", "", "Cinnamon's shell: the desktop ends"},
    EssentialProcess{"cinnamon-session", "", "Cinnamon's session manager: the user is logged out"},
    EssentialProcess{"mate-session", "", "MATE's session manager: the user is logged out"},
    EssentialProcess{"lxsession", "", "LXDE's session manager: the user is logged out"},
    EssentialProcess{"sway", "", "the compositor: the session ends"},
    EssentialProcess{"Hyprland", "", "the compositor: the session ends"},
};

}  // namespace

// The span views a namespace-scope array, so the pointer essential_process returns stays valid for
// the whole program.
std::span<const EssentialProcess> essential_processes() { return kEssential; }

}  // namespace quillaven
