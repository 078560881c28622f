// The process-wide handle to the one AgentState, behind one lock.
//
// std::mutex does not poison, so the handle does it itself: an exception that
// leaves a locked section marks the state poisoned, and the next lock, on any
// thread, ends the process with "agent state poisoned" (status 101). A process
// with a half-changed state must not live on with some threads gone: during a
// protected session the helper then starts a clean window (and launchd a
// clean helper).
#pragma once

#include <memory>
#include <mutex>

#include "core/records.h"
#include "sys/threads.h"

namespace quillaven {

struct SharedAgent {
  struct Inner {
    std::mutex mutex;
    AgentState state;
    bool poisoned = false;
  };
  std::shared_ptr<Inner> inner;
};

SharedAgent make_shared_agent(AgentState initial);

// Runs f(state) with the lock held and returns what f returns.
template <class F>
decltype(auto) with_state(const SharedAgent& agent, F&& f) {
  std::unique_lock lock(agent.inner->mutex);
  if (agent.inner->poisoned) die("agent state poisoned");
  try {
    return f(agent.inner->state);
  } catch (...) {
    agent.inner->poisoned = true;
    throw;
  }
}

}  // namespace quillaven
