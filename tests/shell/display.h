// A private X server for window tests, and what the tests read from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace quillaven::test {

// Xvfb on a display number that no other server holds; stopped at the end.
struct VirtualDisplay {
  std::string name;  // ":N"
  Background server;
  TempDir log_dir;
  VirtualDisplay();
  // Ends the server politely, so that it removes its lock file and socket.
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  bool ok() const { return !name.empty(); }
};

// A top-level window as the window manager would see it.
struct WindowFacts {
  unsigned long id = 0;
  int x = 0, y = 0;           // on the screen
  int width = 0, height = 0;  // inner size
  std::string title;           // _NET_WM_NAME, else WM_NAME
  std::string wm_class;        // instance and class, joined by '.'
  bool has_min_size = false;
  int min_width = 0, min_height = 0;
  bool has_max_size = false;
  int max_width = 0, max_height = 0;
  int icon_width = 0, icon_height = 0;  // first picture of _NET_WM_ICON
  bool viewable = false;
  bool focused = false;  // the input focus is on it or one of its children
};

// The mapped top-level window titled `title`, if there is one.
std::optional<WindowFacts> find_window(const std::string& display, const std::string& title);

// Asks the window to close, as a window manager's close button does
// (a WM_PROTOCOLS / WM_DELETE_WINDOW client message).
bool send_close_request(const std::string& display, unsigned long window);

bool window_exists(const std::string& display, unsigned long window);

// Types a key chord (keysym names, e.g. {"Control_L", "equal"}) as a keyboard
// would, through the XTEST extension, to whatever has the input focus. False
// when the extension or its library is missing.
bool press_keys(const std::string& display, const std::vector<std::string>& chord);

}  // namespace quillaven::test
