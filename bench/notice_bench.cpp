// What announcing blocks adds to each of the window's passes (every 1.5 s):
// the look at the state's events for blocks that are due. At rest the newest
// event is older than a minute; after a burst all 200 kept events are of the
// last minute and already seen. Reference: what the same pass already pays to
// take up the other process's saves of those 200 events (BM_PassSyncReference).
// Goal: under 1% of that reference, and nothing beside the pass itself (no
// timer, no wake-up of the event loop when nothing is due).
#include <benchmark/benchmark.h>

#include <string>

#include "core/agent_mode.h"
#include "core/block_notices.h"
#include "core/store.h"
#include "support/testkit.h"

namespace {

using namespace quillaven;

std::vector<DistractionEvent> events_ending(TimeMs newest) {
  std::vector<DistractionEvent> events;
  for (int i = 199; i >= 0; --i) {
    const TimeMs at = newest - 250 * static_cast<TimeMs>(i);
    const auto pid = 40000 + static_cast<std::uint32_t>(i);
    events.push_back({"event-" + std::to_string(at) + "-" + std::to_string(pid), "session-1", "app",
                      "App " + std::to_string(i % 12), "app", pid, "closed", std::to_string(at)});
  }
  return events;
}

void run(benchmark::State& state, TimeMs newest_age) {
  const TimeMs now = now_ms();
  const FocusSession session{"session-1", std::nullopt, "Deep work", std::nullopt, "standard", std::nullopt,
                             now - 600'000, now + 3'600'000};
  const auto events = events_ending(now - newest_age);
  BlockNoticeMemory memory;
  (void)block_notices_due(memory, session, events, now);  // what earlier passes saw
  for (auto _ : state) benchmark::DoNotOptimize(block_notices_due(memory, session, events, now));
  state.SetLabel("goal: under 1% of BM_PassSyncReference");
}

void BM_NoticesAtRest(benchmark::State& state) { run(state, 3'600'000); }
BENCHMARK(BM_NoticesAtRest)->Unit(benchmark::kMicrosecond);

void BM_NoticesAfterABurstOf200(benchmark::State& state) { run(state, 1000); }
BENCHMARK(BM_NoticesAfterABurstOf200)->Unit(benchmark::kMicrosecond);

void BM_NoticesWithoutSession(benchmark::State& state) {
  BlockNoticeMemory memory;
  const auto events = events_ending(now_ms());
  for (auto _ : state) benchmark::DoNotOptimize(block_notices_due(memory, std::nullopt, events, now_ms()));
  state.SetLabel("goal: under 1% of BM_PassSyncReference");
}
BENCHMARK(BM_NoticesWithoutSession)->Unit(benchmark::kMicrosecond);

void BM_PassSyncReference(benchmark::State& state) {
  test::TempHome home;
  AgentState saved;
  const TimeMs now = now_ms();
  saved.activeSession = FocusSession{"session-1", std::nullopt, "Deep work", std::nullopt, "standard", std::nullopt,
                                     now - 600'000, now + 3'600'000};
  saved.events = events_ending(now - 1000);
  save_state(saved);
  for (auto _ : state) {
    if (!sync_state(saved)) state.SkipWithError("the saved state did not read back");
    benchmark::DoNotOptimize(saved.events.size());
  }
  state.SetLabel("reference: the pass's own sync");
}
BENCHMARK(BM_PassSyncReference)->Unit(benchmark::kMicrosecond);

}  // namespace
