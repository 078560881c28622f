// Shared test fixtures: a throw-away HOME, recording stand-ins on PATH, and the
// real program started in the background and always stopped again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillaven::test {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with everything in it at the end.
struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Points HOME (and so every state path) at a fresh folder for the test's life.
struct TempHome {
  TempDir dir;
  std::string old_home;
  bool had_home = false;
  TempHome();
  ~TempHome();
  const fs::path& path() const { return dir.path; }
};

// Puts a folder first on PATH for the test's life. add_recorder() writes a
// small program that appends its arguments (one line, words separated by a
// tab) to NAME.log in the folder and exits with exit_code.
struct PathStandIns {
  TempDir dir;
  std::string old_path;
  PathStandIns();
  ~PathStandIns();
  void add_recorder(const std::string& name, int exit_code = 0, const std::string& extra_sh = "");
  void add_script(const std::string& name, const std::string& sh_body);
  std::vector<std::string> calls(const std::string& name) const;
};

void write_file(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

// Polls pred every 20 ms until it holds or timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A child started in the background with a chosen environment; killed (and its
// process group) and reaped when the object goes.
struct Background {
  pid_t pid = -1;
  Background() = default;
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
             const fs::path& stdout_file = {}, const fs::path& stderr_file = {});
  ~Background();
  Background(Background&& other) noexcept;
  Background& operator=(Background&& other) noexcept;
  bool running();
  // Waits for the child to end; returns its wait status, or -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout);
  void stop();
};

// The program, as the build lays it out in its bundle.
fs::path program_path();
fs::path source_dir();

// True when a TCP connection to 127.0.0.1:port is accepted.
bool port_open(int port);

// True when process pid holds the listening socket of 127.0.0.1:4517 (tests of
// other builds on the same machine may hold the fixed port at the same time).
bool listens_on_bridge_port(pid_t pid);

}  // namespace quillaven::test
