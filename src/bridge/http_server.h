// The loopback HTTP bridge through which the browser extension pushes, ends and
// reads sessions.
#pragma once

#include <cstdint>

#include "core/shared_agent.h"

namespace quillaven {

inline constexpr std::uint16_t kBridgePort = 4517;

// Binds 127.0.0.1:4517 on a listener thread and returns at once.
void start_http_server(SharedAgent agent);

}  // namespace quillaven
