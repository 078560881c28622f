// The process-wide handle to the one AgentState, behind one lock. The lock
// guards memory only: nothing waits under it for a file, a lock file, a child
// process or the desktop (the whole order of locks is in store.h).
//
// std::mutex does not poison, so the handle does it itself: an exception that
// leaves a locked section marks the state poisoned, and the next lock, on any
// thread, ends the process with "agent state poisoned" (status 101). A process
// with a half-changed state must not live on with some threads gone: during a
// protected session the helper then starts a clean window (and launchd a
// clean helper).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/records.h"
#include "sys/threads.h"

namespace quillaven {

// An event in memory that is not in the event log yet, with the start time of
// the process it names (0 for none): a process that reuses a recorded pid
// started after that record was made.
struct RecordedEvent {
  DistractionEvent event;
  TimeMs process_start = 0;
};

struct SharedAgent {
  struct Inner {
    std::mutex mutex;
    AgentState state;
    bool poisoned = false;
    // What the state file and the event log still lack (store.h), under `mutex`.
    std::uint64_t saves_wanted = 0, saves_done = 0;
    std::uint64_t session_changes = 0, session_changes_saved = 0;
    std::vector<RecordedEvent> unlogged;
    bool retrying = false;
    // One save of this process at a time; never waited for under `mutex`.
    std::timed_mutex saving;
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
