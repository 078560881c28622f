// The parts of process_table.h that are the same on every system; the rest is
// in process_table_linux.cpp and process_table_macos.cpp, one of which the
// build takes.
#include "sys/process_table.h"

#include <limits>

#include <sys/types.h>
#include <unistd.h>

namespace quillaven {

bool is_valid_pid(std::uint32_t pid) {
  return pid > 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

bool runs_for_our_user(std::uint32_t pid) {
  const auto user = process_user(pid);
  return user && *user == static_cast<std::uint32_t>(getuid());
}

}  // namespace quillaven
