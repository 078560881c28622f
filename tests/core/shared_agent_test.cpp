#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

TEST(SharedAgent, AFailureWhileHeldPoisonsItAndLaterLocksStopTheirThread) {
  SharedAgent agent = make_shared_agent(AgentState{});
  EXPECT_THROW(with_state(agent, [](AgentState&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);

  std::atomic<bool> reached_after_lock{false};
  std::atomic<bool> finished{false};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(spawn_detached([&] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = true; }
    } done{finished};
    with_state(agent, [](AgentState&) {});
    reached_after_lock = true;
  }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!finished && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(reached_after_lock);
  EXPECT_EQ(err, "agent state poisoned\n");
}

TEST(SharedAgentDeathTest, PoisonedLockOnTheMainThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        mark_main_thread();
        SharedAgent agent = make_shared_agent(AgentState{});
        try {
          with_state(agent, [](AgentState&) -> int { throw 1; });
        } catch (int) {
        }
        with_state(agent, [](AgentState&) {});
      },
      testing::ExitedWithCode(101), "agent state poisoned");
}

}  // namespace
}  // namespace quillaven
