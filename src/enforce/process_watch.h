// The watch between two scanner passes: a light look at the pids that exist,
// every kWatchTick, so that a blocked program started just after a pass does
// not run until the next one. It never signals or records anything itself: on
// a find, its caller runs a full pass, which stays the one authority.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/shared_agent.h"
#include "enforce/scanner.h"

namespace quillaven {

// The time between two looks; also the least time between two passes.
inline constexpr std::chrono::milliseconds kWatchTick{250};

// How many more looks read a new process's names again: once in any case (a
// script may exec its program just after it started), then while it shows its
// parent's short name: caught between fork and exec it shows its parent's
// names (and a pass's `ps` may have listed it so too). Read again until it has
// a name of its own, for a whole scan period at most (a fork that never execs
// keeps its parent's name), it is found within one look of its exec.
inline constexpr std::uint8_t kFreshRereads = 6;

// A process first seen at a recent look and not matched yet.
struct FreshProcess {
  std::uint32_t pid = 0;
  std::uint8_t rereads_left = 0;
};

// What one watcher remembers from look to look. Only the pids are kept: a
// process's names are read when it first shows up, at the next look, and
// after that only while it shows its parent's short name (see above). The other members are scratch
// space kept to spare allocations on every look.
struct ProcessWatch {
  std::vector<std::uint32_t> known;  // listed at the last look, ascending
  std::vector<FreshProcess> fresh;   // to be read again, ascending by pid
  std::optional<std::chrono::steady_clock::time_point> last_pause_end;
  // The window's watcher renews the scan mark (scan_mark.h) at its looks, while
  // its last pass listed the processes of an enforced session.
  bool marks_scanning = false;
  bool pass_listed = false;
  std::vector<std::uint32_t> listed, to_read;
  std::vector<FreshProcess> next_fresh;
  std::vector<ProcessInfo> rows;
  std::string name, command, line;
};

// True when the state's session is one the watch looks out for: live,
// terminating (not "debug") and with rules.
bool session_is_watched(const AgentState& state);

// One look. Lists the pids, reads the names of those not seen before, and
// tests them with the scanner's matcher against the session's rules. True when
// one of them is named by a rule and is a process the pass may act on (the
// user's own, not exempt). Does nothing (false) while no session is watched.
bool look_for_new_processes(ProcessWatch& watch, const SharedAgent& agent);

// Pauses for period, or less: while a session is watched, looks every
// kWatchTick and returns at the first look that finds a new blocked process,
// so that the caller's pass comes at once. The caller runs a pass after every
// pause: the first look comes kWatchTick after the previous pause ended (at
// once, when the pass in between took that long), so passes are at least
// kWatchTick apart. Returns true when it ended early.
bool watched_pause(const SharedAgent& agent, ProcessWatch& watch, std::chrono::milliseconds period);

}  // namespace quillaven
