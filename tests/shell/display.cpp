/*
 * Starts a private Xvfb server and reads or drives windows on it through short-lived Xlib
 * connections. VirtualDisplay tries display numbers from a per-process start until it owns a
 * running server. Each free function opens its own Connection to the display name, does one job
 * and closes it, so no X state is shared between calls. find_window scans the root's direct
 * children for a viewable window with a matching title and gathers its geometry, size hints,
 * class, icon size and focus; the other functions act on one window or on the focus.
 */
#include "display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace quillaven::test {

namespace {

// Windows may vanish between two requests; such errors are expected here.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Owns one Xlib connection and closes it once; copying is deleted so two owners cannot both close
// it. dpy stays null when the display cannot be opened, and every caller checks that first.
struct Connection {
  Display* dpy = nullptr;
  explicit Connection(const std::string& name) {
    // The handler is process-wide and set before the connection opens, so errors from windows that
    // vanish mid-query are swallowed instead of ending the test process.
    XSetErrorHandler(ignore_x_errors);
    dpy = XOpenDisplay(name.c_str());
  }
  ~Connection() {
    if (dpy) XCloseDisplay(dpy);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// Returns an 8-bit text property of the requested type, or empty when it is absent or has another
// type or format. The length argument counts 32-bit units, so at most 16384 bytes are read.
std::string text_property(Display* dpy, Window w, const char* name, const char* type) {
  Atom prop = XInternAtom(dpy, name, False), want = XInternAtom(dpy, type, False), actual = None;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, want, &actual, &format, &count, &rest, &data) == Success &&
      data && actual == want && format == 8) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

// An absent or empty _NET_WM_NAME falls back to WM_NAME of type STRING.
std::string title_of(Display* dpy, Window w) {
  std::string t = text_property(dpy, w, "_NET_WM_NAME", "UTF8_STRING");
  return t.empty() ? text_property(dpy, w, "WM_NAME", "STRING") : t;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  // -noreset: without it the server resets whenever its last client leaves,
  // and a client arriving during the reset (the program, right after the
  // readiness probe below) is turned away.
  // Start from a number that differs between test processes, so parallel tests
  // rarely contend for one; a taken number makes Xvfb exit, and the next is tried.
  const int first = 200 + static_cast<int>(getpid() % 500);
  // Example: pid 12345 gives 12345 % 500 = 345, so :545 through :584 are tried; the start always
  // lies in 200..699. If all 40 fail, name stays empty and ok() reports false.
  for (int n = first; n < first + 40; ++n) {
    const std::string candidate = ":" + std::to_string(n);
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    Background xvfb({"Xvfb", candidate, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"}, {},
                    log_dir.path / "xvfb.out", log_dir.path / "xvfb.err");
    // The probe also ends as soon as Xvfb exits, so a lost number costs no ten-second wait; up is
    // then true for a dead server too, which the running() check below separates.
    const bool up = wait_until(
        [&] {
          if (!xvfb.running()) return true;
          Connection c(candidate);
          return c.dpy != nullptr;
        },
        std::chrono::seconds(10));
    // The lock file names the server that holds the display: ours, or a
    // concurrent one that won the number.
    const auto holder = [&] {
      std::istringstream lock(read_text("/tmp/.X" + std::to_string(n) + "-lock"));
      long pid = 0;
      lock >> pid;
      return pid;
    };
    // A probe may have reached a concurrent server on the same number, so the lock's pid must also
    // be ours.
    if (up && xvfb.running() && holder() == xvfb.pid) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (xvfb.running()) {
        name = candidate;
        server = std::move(xvfb);
        return;
      }
    }
  }
}

// The pid > 0 test matters because kill with 0 or a negative pid signals a whole process group.
VirtualDisplay::~VirtualDisplay() {
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    server.wait_exit(std::chrono::seconds(5));  // what remains is killed by Background
  }
}

// Returns the first viewable match of the exact title, or nullopt. Only direct children of the
// root are searched, so a window reparented into a window manager's frame would not be found.
std::optional<WindowFacts> find_window(const std::string& display, const std::string& title) {
  Connection c(display);
  if (!c.dpy) return std::nullopt;
  Display* dpy = c.dpy;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return std::nullopt;
  // Copied so the Xlib buffer is freed before the loop, whichever return leaves it.
  std::vector<Window> tops(children, children + count);
  if (children) XFree(children);

  for (Window w : tops) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) continue;
    if (title_of(dpy, w) != title) continue;

    WindowFacts f;
    f.id = w;
    f.title = title;
    f.width = attrs.width;
    f.height = attrs.height;
    f.viewable = true;
    Window child = 0;
    XTranslateCoordinates(dpy, w, root, 0, 0, &f.x, &f.y, &child);

    XSizeHints hints{};
    long supplied = 0;
    // Minimum and maximum values are copied even when unset; the has_ flags say whether they mean
    // anything.
    if (XGetWMNormalHints(dpy, w, &hints, &supplied)) {
      f.has_min_size = (hints.flags & PMinSize) != 0;
      f.min_width = hints.min_width;
      f.min_height = hints.min_height;
      f.has_max_size = (hints.flags & PMaxSize) != 0;
      f.max_width = hints.max_width;
      f.max_height = hints.max_height;
    }
    XClassHint cls{};
    if (XGetClassHint(dpy, w, &cls)) {
      // A missing part becomes empty: instance a with class B gives a.B.
      f.wm_class = std::string(cls.res_name ? cls.res_name : "") + "." + (cls.res_class ? cls.res_class : "");
      if (cls.res_name) XFree(cls.res_name);
      if (cls.res_class) XFree(cls.res_class);
    }

    Atom icon = XInternAtom(dpy, "_NET_WM_ICON", False), actual = None;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    // Only two CARDINALs are read: the width and height that open the first image.
    if (XGetWindowProperty(dpy, w, icon, 0, 2, False, XA_CARDINAL, &actual, &format, &n, &rest, &data) == Success &&
        data && format == 32 && n == 2) {
      const long* v = reinterpret_cast<const long*>(data);  // 32-bit items arrive as longs
      f.icon_width = static_cast<int>(v[0]);
      f.icon_height = static_cast<int>(v[1]);
    }
    if (data) XFree(data);
    // Without a window manager that reads _NET_WM_ICON, GTK hands the icon over
    // as a pixmap in WM_HINTS instead.
    if (f.icon_width == 0) {
      if (XWMHints* wm = XGetWMHints(dpy, w)) {
        if ((wm->flags & IconPixmapHint) && wm->icon_pixmap) {
          Window r = 0;
          int x = 0, y = 0;
          unsigned int pw = 0, ph = 0, border = 0, depth = 0;
          if (XGetGeometry(dpy, wm->icon_pixmap, &r, &x, &y, &pw, &ph, &border, &depth)) {
            f.icon_width = static_cast<int>(pw);
            f.icon_height = static_cast<int>(ph);
          }
        }
        XFree(wm);
      }
    }

    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // Climbs parents from the focus until it meets w, reaches the root or None, or a query fails,
    // so focus on any descendant counts.
    for (Window x = focus; x && x != root;) {
      if (x == w) {
        f.focused = true;
        break;
      }
      Window r = 0, p = 0, *kids = nullptr;
      unsigned int k = 0;
      if (!XQueryTree(dpy, x, &r, &p, &kids, &k)) break;
      if (kids) XFree(kids);
      x = p;
    }
    return f;
  }
  return std::nullopt;
}

// The result says only whether Xlib accepted the event, not whether the window closed.
bool send_close_request(const std::string& display, unsigned long window) {
  Connection c(display);
  if (!c.dpy) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(c.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(c.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(c.dpy, window, False, NoEventMask, &ev) != 0;
  // Waits until the server has processed the request, so the message is delivered before the
  // connection closes.
  XSync(c.dpy, False);
  return sent;
}

bool window_exists(const std::string& display, unsigned long window) {
  Connection c(display);
  if (!c.dpy) return false;
  XWindowAttributes attrs{};
  // A failed query, swallowed by the error handler, means the window is gone.
  return XGetWindowAttributes(c.dpy, window, &attrs) != 0;
}

bool press_keys(const std::string& display, const std::vector<std::string>& chord) {
  // libXtst is loaded at run time: only its shared library is installed, not its headers.
  using FakeKey = int (*)(Display*, unsigned int keycode, Bool press, unsigned long delay);
  // Loaded once per process; if loading fails the handle stays null and every call returns false.
  static void* library = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  const auto fake_key = library ? reinterpret_cast<FakeKey>(dlsym(library, "XTestFakeKeyEvent")) : nullptr;
  if (!fake_key) return false;
  Connection x(display);
  if (!x.dpy) return false;
  std::vector<unsigned int> codes;
  // All names are resolved before any key is sent, so an unknown name leaves no key held down.
  for (const std::string& name : chord) {
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x.dpy, sym);
    if (code == 0) return false;
    codes.push_back(code);
  }
  // Keys go down in order and up in reverse: {Control_L, equal} presses Control, then equal,
  // releases equal, then Control.
  for (const unsigned int code : codes) fake_key(x.dpy, code, True, 0);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) fake_key(x.dpy, *it, False, 0);
  XSync(x.dpy, False);
  return true;
}

}  // namespace quillaven::test
