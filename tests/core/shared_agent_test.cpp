#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/shared_agent.h"

namespace quillaven {
namespace {

TEST(SharedAgent, CopiesShareOneState) {
  SharedAgent a = make_shared_agent(AgentState{});
  SharedAgent b = a;
  with_state(b, [](AgentState& s) { s.lastAction = "session-synced"; });
  EXPECT_EQ(with_state(a, [](AgentState& s) { return s.lastAction; }), "session-synced");
}

// A failure under the lock leaves a state that may be half changed: whichever
// thread next takes the lock ends the whole process, not just itself (a window
// with its bridge and watcher gone would still look alive to the helper).
TEST(SharedAgentDeathTest, APoisonedLockEndsTheProcessOnWhicheverThreadFindsIt) {
  const auto poison_then_lock = [](bool on_another_thread) {
    SharedAgent agent = make_shared_agent(AgentState{});
    try {
      with_state(agent, [](AgentState&) -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
    if (on_another_thread) {
      std::thread([agent] { with_state(agent, [](AgentState&) {}); }).join();
    } else {
      with_state(agent, [](AgentState&) {});
    }
    std::exit(0);  // not reached
  };
  EXPECT_EXIT(poison_then_lock(true), testing::ExitedWithCode(101), "agent state poisoned");
  EXPECT_EXIT(poison_then_lock(false), testing::ExitedWithCode(101), "agent state poisoned");
}

}  // namespace
}  // namespace quillaven
