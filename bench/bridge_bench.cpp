// What one bridge request costs without the network: framing, the sender
// check, the route and the answer bytes, from raw request to raw answer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/framing.h"
#include "bridge/routes.h"
#include "core/agent_mode.h"
#include "core/records.h"
#include "support/testkit.h"
#include "core/shared_agent.h"

namespace {

using namespace quillaven;

// Saves go to a throw-away home, never the real one.
AgentState state_with_rules(int rules) {
  AgentState s;
  FocusSession session;
  session.id = "s-1";
  session.sceneName = "Deep work";
  session.forceLevel = "standard";
  session.startAt = 1;
  session.endAt = now_ms() + 3600000;
  s.activeSession = session;
  for (int i = 0; i < rules; ++i) s.appRules.push_back({std::nullopt, "App " + std::to_string(i), {"app"}, {}});
  return s;
}

const std::string kStatusRequest =
    "GET /status HTTP/1.1\r\nHost: 127.0.0.1:4517\r\nUser-Agent: wrk\r\nConnection: close\r\n\r\n";

void BM_StatusIdle(benchmark::State& st) {
  test::TempHome home;
  SharedAgent agent = make_shared_agent(AgentState{});
  for (auto _ : st) benchmark::DoNotOptimize(answer_request(kStatusRequest, agent));
}
BENCHMARK(BM_StatusIdle);

void BM_StatusTwelveRules(benchmark::State& st) {
  test::TempHome home;
  SharedAgent agent = make_shared_agent(state_with_rules(12));
  for (auto _ : st) benchmark::DoNotOptimize(answer_request(kStatusRequest, agent));
}
BENCHMARK(BM_StatusTwelveRules);

void BM_NotFound(benchmark::State& st) {
  test::TempHome home;
  SharedAgent agent = make_shared_agent(AgentState{});
  for (auto _ : st) benchmark::DoNotOptimize(answer_request("GET /nothing HTTP/1.1\r\n\r\n", agent));
}
BENCHMARK(BM_NotFound);

void BM_Framing(benchmark::State& st) {
  for (auto _ : st) {
    const RequestFrame frame = frame_request(kStatusRequest);
    benchmark::DoNotOptimize(check_sender(request_head(kStatusRequest, frame)));
    benchmark::DoNotOptimize(request_body(kStatusRequest, frame));
  }
}
BENCHMARK(BM_Framing);

}  // namespace
