// The bridge's routes: what each request line does to the agent state and
// what it answers. Socket-free, so that the whole request-to-answer path can be
// driven from tests and fuzzers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bridge/framing.h"
#include "core/records.h"
#include "core/shared_agent.h"

namespace quillaven {

// Receives the one complete answer of a request; never called with the
// agent's lock held.
using ReplyFn = std::function<void(std::string_view answer)>;

// Answers the one request of a connection: `received` is what arrived and
// `frame` what the framing made of it when reading stopped (a frame still
// partial means the stream or the time ran out). Only a whole request is
// routed: its head and body are decoded (lossy UTF-8), the sender checked on
// its head, and the route selected by its request line. Anything else is
// refused without touching the state. reply is called exactly once. A
// poisoned state lock stops the calling thread before any answer
// ("agent state poisoned").
void serve_request(std::string_view received, const RequestFrame& frame, const SharedAgent& agent,
                   const ReplyFn& reply);

// serve_request for bytes that are all the client sent, with the answer
// collected into a string.
std::string answer_request(std::string_view raw, const SharedAgent& agent);

// The compact status report, or "{}" should serialising fail.
std::string status_body(const AgentStatus& status);

}  // namespace quillaven
