// What one bridge request costs without the network: framing, the sender
// check, the route and the answer bytes, from raw request to raw answer; and
// the lookup of a connection's peer user.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/framing.h"
#include "bridge/routes.h"
#include "core/agent_mode.h"
#include "core/records.h"
#include "support/testkit.h"
#include "core/shared_agent.h"
#include "sys/descriptors.h"
#include "sys/socket_owner.h"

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

// The lookup of a connection's peer user that the bridge makes once per
// connection: the kernel's answer for the one socket (0), and the text tables
// read line by line (1), on a loopback connection of this process. The text
// tables grow with every socket of the machine, closed ones lingering included.
void BM_PeerSocketOwner(benchmark::State& st) {
  const int listener = make_socket(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    st.SkipWithError("no loopback listener");
    close(listener);
    return;
  }
  const int client = make_socket(AF_INET, SOCK_STREAM);
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) st.SkipWithError("no connection");
  const int accepted = accept_connection(listener);
  const bool listing_only = st.range(0) == 1;
  for (auto _ : st) {
    const bool ours = peer_socket_is_ours(accepted, listing_only);
    if (!ours) st.SkipWithError("peer user not found");
    benchmark::DoNotOptimize(ours);
  }
  close(accepted);
  close(client);
  close(listener);
}
BENCHMARK(BM_PeerSocketOwner)->Arg(0)->Arg(1);

}  // namespace
