// The bridge's routes: what each request line does to the agent state and
// what it answers. Socket-free, so that the whole request-to-answer path can be
// driven from tests and fuzzers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/shared_agent.h"

namespace quillaven {

// Receives the one complete answer of a request. Routes that answer while
// holding the state lock call it inside the lock.
using ReplyFn = std::function<void(std::string_view answer)>;

// Decodes the raw request bytes (lossy UTF-8), checks the sender, selects the
// route by its request line and runs it; reply is called exactly once. A
// poisoned state lock stops the calling thread before any answer
// ("agent state poisoned").
void serve_request(std::string_view raw, const SharedAgent& agent, const ReplyFn& reply);

// serve_request with the answer collected into a string.
std::string answer_request(std::string_view raw, const SharedAgent& agent);

// The compact status report, or "{}" should serialising fail.
std::string status_body(const AgentStatus& status);

}  // namespace quillaven
