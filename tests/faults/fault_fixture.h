// The real program under faults: a throw-away HOME, recording launchctl/open
// stand-ins, a private Xvfb when the build has a window, and a plain HTTP
// client for the bridge on 127.0.0.1:4517.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/testkit.h"

namespace quillaven::test {

// Xvfb on a display number it picks itself; stopped with the object. Started
// only when the program has a window to show.
struct FaultDisplay {
  TempDir dir;
  Background server;
  std::string name;  // ":N", empty when not started or not up
  FaultDisplay();
  ~FaultDisplay();
  FaultDisplay(const FaultDisplay&) = delete;
  FaultDisplay& operator=(const FaultDisplay&) = delete;
};

bool program_has_window();

// Limits on open files that the program starts with (through the shell's
// ulimit, so that the test's own limits stay as they are); 0 leaves one as it is.
struct FileLimit {
  unsigned long soft = 0;
  unsigned long hard = 0;
};

// The windowed agent (or the helper, with --quillaven-helper) started in a
// process group of its own, its output kept in files of the home folder.
struct Agent {
  Background process;
  std::filesystem::path out, err;
  // Starts the program with HOME, PATH (stand-ins first) and DISPLAY; for the
  // windowed program, waits until it listens on the bridge port. False with
  // the reason in `why` when it did not come up.
  bool start(const std::filesystem::path& home, const std::string& path, const std::string& display,
             bool helper = false, const FileLimit& limit = {},
             std::chrono::milliseconds wait = std::chrono::seconds(30));
  std::string why;
  bool running() { return process.running(); }
  // SIGKILL to the program alone, as a crash or a force quit would end it; then
  // what it started (toolkit helpers) is stopped with its process group.
  void kill_hard();
};

struct HttpAnswer {
  bool connected = false;
  bool complete = false;  // the server closed after sending
  std::uint16_t status = 0;
  std::string head, body;
};

// One request on a fresh connection, read until the server closes or
// `timeout` passes.
HttpAnswer http(std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(10));
std::string get_request(std::string_view path);
std::string post_request(std::string_view path, std::string_view body);

// A session payload: a live session `id` of force level `force` (none for a
// debug session) that blocks `rules` applications nothing on this machine is called.
std::string session_payload(const std::string& id, const std::optional<std::string>& force, int rules = 1);

// A TCP connection to the bridge port, or -1.
int connect_bridge();

}  // namespace quillaven::test
