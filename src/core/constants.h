// Fixed values that more than one subsystem relies on. The agent has no
// configuration: these are the program's, and the status report carries them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillaven {

// The loopback port of the bridge; the helper probes it to learn whether the
// windowed agent is alive.
inline constexpr std::uint16_t kBridgePort = 4517;

// The pause between two scanner passes, in the window's watcher and in the
// helper's protected turns.
inline constexpr std::chrono::milliseconds kScanPeriod{1500};

// How many events the state keeps after a scanner event (the oldest go first).
inline constexpr std::size_t kEventsKept = 200;

// A block is recorded once: a match whose session, rule and pid are among this
// many most recent events of the process's own list, about a process started
// before that record, is not recorded again (a process that keeps running
// through a "debug" session). Between the window and the helper the store
// compares all the file's events.
inline constexpr std::size_t kDedupWindow = 20;

}  // namespace quillaven
