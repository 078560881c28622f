// The loopback HTTP bridge through which the browser extension pushes, ends and
// reads sessions.
#pragma once

#include <cstdint>

#include "core/constants.h"
#include "core/shared_agent.h"

namespace quillaven {

// Binds 127.0.0.1:4517 on a listener thread and returns at once. When the bind
// fails, the listener thread prints why and ends; the process runs on.
void start_http_server(SharedAgent agent);

// Serves the one request of an accepted connection and closes it, also when
// the handler is stopped by a poisoned state lock.
void handle_http(int fd, SharedAgent agent);

}  // namespace quillaven
