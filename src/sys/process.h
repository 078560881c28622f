// The one way this program starts child processes: found on PATH, no shell,
// arguments as separate words, always waited for, with the signal mask and
// every signal disposition reset in the child (the agent ignores SIGPIPE).
// The child gets only the standard descriptors: glibc closes the others in
// the child, macOS marks them all close-on-exec for the spawn.
#pragma once

#include <string>
#include <vector>

namespace quillaven {

struct ProcessOptions {
  bool capture_stdout = false;  // otherwise inherited
  bool discard_stderr = false;  // otherwise inherited
  bool capture_stderr = false;  // otherwise as discard_stderr says
};

struct ProcessResult {
  bool started = false;  // false: could not be started or waited for (see error)
  std::string error;     // the system's error text when not started
  int exit_code = -1;    // when it exited normally
  bool signaled = false;  // ended by a signal
  std::string output;     // its standard output, when captured
  std::string errors;     // its standard error, when captured
  bool success() const { return started && !signaled && exit_code == 0; }
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Text of an errno value, as the system words it.
std::string system_error_text(int err);

}  // namespace quillaven
