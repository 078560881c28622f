// The process-wide handle to the one AgentState, behind one lock.
//
// std::mutex does not poison, so the handle does it itself: an exception that
// leaves a locked section marks the state poisoned, and every later lock stops
// its thread with "agent state poisoned" (the process, on the main thread).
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
  if (agent.inner->poisoned) {
    lock.unlock();
    stop_thread("agent state poisoned");
  }
  try {
    return f(agent.inner->state);
  } catch (...) {
    agent.inner->poisoned = true;
    throw;
  }
}

}  // namespace quillaven
