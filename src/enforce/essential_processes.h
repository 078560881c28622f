// The processes the login session cannot lose: whatever a rule says, the
// scanner neither signals nor records them, and says once per session which
// rule named one and why it was spared. One list per system, in
// essential_processes_<system>.cpp (the build takes its system's); the README
// lists both.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/records.h"

namespace quillaven {

struct EssentialProcess {
  std::string_view name;        // the executable's name, as the system lists the process
  std::string_view bundle_id;   // its bundle's identifier (macOS), or empty
  std::string_view why;         // what the session loses with it
};

// This system's list.
std::span<const EssentialProcess> essential_processes();

// The entry a matched process falls under, or nullptr. `name` is the process's
// listed name, which the system may have cut short (15 bytes on Linux, 16 on
// macOS). `identifier` is the bundle identifier the match was made by (empty
// for a match by name): a process matched as some other app's bundle is that
// app, whatever its executable is called, unless the identifier itself is an
// essential one's.
const EssentialProcess* essential_process(std::string_view name, std::string_view identifier);

// True when the match must be spared; the first time in a session that a rule
// names such a process, one line on standard error (the helper's goes to its
// log file) says which rule, which process and why. Remembered per scanning
// thread.
bool spare_essential(const std::string& session_id, const AppRule& rule, std::uint32_t pid,
                     std::string_view name, std::string_view identifier);

}  // namespace quillaven
