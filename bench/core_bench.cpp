// The state file's round trip and the status report with a full event list:
// 200 events is what the scanner keeps, so these are the largest state and
// report the agent ever reads or writes. Every save goes to a throw-away HOME.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/agent_mode.h"
#include "core/records.h"
#include "support/testkit.h"
#include "core/status.h"
#include "core/store.h"

namespace {

using namespace quillaven;

// A live "standard" session with twelve rules and 200 recorded blocks.
AgentState full_state() {
  AgentState s;
  const TimeMs now = now_ms();
  s.activeSession = FocusSession{"session-1765900000000", "scene-deep", "Deep work", "Write the report",
                                 "standard", "close", now - 600'000, now + 3'600'000};
  s.scene = SceneInfo{"scene-deep", "Deep work", 60, "standard", "Write the report"};
  for (int i = 0; i < 12; ++i) {
    s.appRules.push_back({"rule-" + std::to_string(i), "App " + std::to_string(i),
                          {"app" + std::to_string(i), "App Helper " + std::to_string(i)},
                          {"com.example.app" + std::to_string(i)}});
  }
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t pid = 40000 + static_cast<std::uint32_t>(i);
    s.events.push_back({"event-" + std::to_string(now - 1000 * i) + "-" + std::to_string(pid),
                        "session-1765900000000", "app", "App " + std::to_string(i % 12), "app" + std::to_string(i % 12),
                        pid, "closed", std::to_string(now - 1000 * i)});
  }
  s.enforce = true;
  s.lastAction = "matched-1";
  s.lastScan = now;
  return s;
}

void BM_SaveState200Events(benchmark::State& st) {
  test::TempHome home;
  // A save reads and merges the file under the state lock before it writes.
  AgentState state = full_state();
  for (auto _ : st) save_state(state);
  std::error_code ec;
  st.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(state_file(), ec));
}
BENCHMARK(BM_SaveState200Events)->Unit(benchmark::kMicrosecond);

void BM_LoadState200Events(benchmark::State& st) {
  test::TempHome home;
  save_state(full_state());
  std::size_t events = 0;
  for (auto _ : st) {
    const AgentState loaded = load_state();
    events = loaded.events.size();
    benchmark::DoNotOptimize(events);
  }
  if (events != 200) st.SkipWithError("the saved state did not read back");
}
BENCHMARK(BM_LoadState200Events)->Unit(benchmark::kMicrosecond);

// What each watcher pass pays to take up the other process's saves.
void BM_SyncState200Events(benchmark::State& st) {
  test::TempHome home;
  AgentState state = full_state();
  save_state(state);
  for (auto _ : st) {
    if (!sync_state(state)) st.SkipWithError("the saved state did not read back");
    benchmark::DoNotOptimize(state.events.size());
  }
}
BENCHMARK(BM_SyncState200Events)->Unit(benchmark::kMicrosecond);

// What GET /status and the page's once-a-second agent_status pay under the lock
// and after it: the report, then its compact JSON.
void BM_StatusFromStateToJson200Events(benchmark::State& st) {
  test::TempHome home;
  const AgentState state = full_state();
  std::size_t bytes = 0;
  for (auto _ : st) {
    const std::string json = to_compact(status_from_state(state));
    bytes = json.size();
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusFromStateToJson200Events)->Unit(benchmark::kMicrosecond);

void BM_StatusFromStateOnly200Events(benchmark::State& st) {
  test::TempHome home;
  const AgentState state = full_state();
  for (auto _ : st) benchmark::DoNotOptimize(status_from_state(state));
}
BENCHMARK(BM_StatusFromStateOnly200Events)->Unit(benchmark::kMicrosecond);

}  // namespace
