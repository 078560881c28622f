// Test-only, loaded into the real program with LD_PRELOAD: once the file
// $HOME/poison-state-lock exists, the program's next open of its state lock
// file throws instead, a fault inside a section that holds the agent lock.
// Every other open goes straight to the kernel. Linux only: macOS interposes
// through DYLD_INSERT_LIBRARIES and __interpose instead, and has no syscall().
#if defined(__linux__)
#include <cstdarg>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr int kAtFdCwd = -100;  // AT_FDCWD, without <fcntl.h> and its open()

bool poisons(const char* path) {
  if (!path || !std::string_view(path).ends_with("/agent-state.lock")) return false;
  const char* home = std::getenv("HOME");
  return home && ::unlink((std::string(home) + "/poison-state-lock").c_str()) == 0;
}

int open_file(const char* path, int flags, va_list args) {
  // The mode is read whether or not the flags ask for one: the kernel ignores it then.
  const auto mode = va_arg(args, mode_t);
  if (poisons(path)) throw std::runtime_error("the test poisons the agent state");
  return static_cast<int>(::syscall(SYS_openat, kAtFdCwd, path, flags, mode));
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_file(path, flags, args);
  va_end(args);
  return fd;
}

// The same function under its large-file name.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

#endif  // __linux__
