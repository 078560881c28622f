// Fixed values that more than one subsystem relies on. The agent has no
// configuration: these are the program's, and the status report carries them.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillaven {

// The loopback port of the bridge; the helper probes it to learn whether the
// windowed agent is alive.
inline constexpr std::uint16_t kBridgePort = 4517;

// The pause between two scanner passes, in the window's watcher and in the
// helper's protected turns.
inline constexpr std::chrono::milliseconds kScanPeriod{1500};

}  // namespace quillaven
