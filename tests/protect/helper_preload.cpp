// Test-only, loaded into the window and the helper with LD_PRELOAD (their
// children get it too, and pass everything straight on). In the helper only
// (the process whose arguments hold --quillaven-helper):
// - each open of the state file for reading (a turn's sync, a pass's, a
//   save's) appends a line to $HOME/helper-state-reads: turns a test can count;
// - once $HOME/stall-state-rename exists, the next rename onto the state file
//   removes it, writes $HOME/rename-stalled, waits 5 s (holding the state lock,
//   as a stalled save would), renames, and writes $HOME/rename-done.
// In the window, $HOME/stall-window-rename does the same. Either file may hold
// the seconds to wait instead of 5.
// Elsewhere (and on systems without /proc) every call goes straight on.
#include <dlfcn.h>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

bool is_helper() {
#ifdef __linux__
  static const bool helper = [] {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string args;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) args.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return args.find(std::string_view("--quillaven-helper\0", 19)) != std::string::npos;
  }();
  return helper;
#else
  return false;
#endif
}

bool names_state_file(const char* path) { return path && std::string_view(path).ends_with("/agent-state.json"); }

std::string in_home(const char* leaf) {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/" + leaf;
}

void append_line(const std::string& file, std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using FopenFn = FILE* (*)(const char*, const char*);
using RenameFn = int (*)(const char*, const char*);

FILE* open_stream(const char* name, const char* path, const char* mode) {
  if (is_helper() && names_state_file(path) && mode && mode[0] == 'r') append_line(in_home("helper-state-reads"), "r\n");
  static const FopenFn real = next<FopenFn>(name);
  return real ? real(path, mode) : nullptr;
}

// The seconds written in `file` (5 when it holds none); -1 when it is absent.
int stall_seconds(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[16] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  const int seconds = n > 0 ? std::atoi(buf) : 0;
  return seconds > 0 ? seconds : 5;
}

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) { return open_stream("fopen", path, mode); }
extern "C" FILE* fopen64(const char* path, const char* mode) { return open_stream("fopen64", path, mode); }

extern "C" int rename(const char* from, const char* to) {
  static const RenameFn real = next<RenameFn>("rename");
  const std::string stall = in_home(is_helper() ? "stall-state-rename" : "stall-window-rename");
  const int seconds = names_state_file(to) ? stall_seconds(stall) : -1;
  if (seconds >= 0 && ::unlink(stall.c_str()) == 0) {
    append_line(in_home("rename-stalled"), "");
    ::sleep(static_cast<unsigned>(seconds));
    const int result = real ? real(from, to) : -1;
    append_line(in_home("rename-done"), "");
    return result;
  }
  return real ? real(from, to) : -1;
}
