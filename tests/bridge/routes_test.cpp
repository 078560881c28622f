// The request-to-answer path without sockets: what a poisoned lock does, the
// abandon event, and a fuzz of arbitrary requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "answer_check.h"
#include "bridge/http_server.h"
#include "bridge/routes.h"
#include "core/agent_mode.h"
#include "core/store.h"
#include "sys/files.h"
#include "sys/descriptors.h"
#include "support/testkit.h"
#include "sys/threads.h"

namespace quillaven {
namespace {

using test::parse_answer;

// Scene name and startAt 1 are fixed; only the id, the end time and the force level vary between
// callers.
FocusSession session(std::string id, TimeMs end_at, std::optional<std::string> force) {
  FocusSession s;
  s.id = std::move(id);
  s.sceneName = "Deep work";
  s.forceLevel = std::move(force);
  s.startAt = 1;
  s.endAt = end_at;
  return s;
}

TEST(RoutesDeathTest, PoisonedLockEndsTheProcessButNotThePreflightOr404) {
  test::TempHome home;
  SharedAgent agent = make_shared_agent(AgentState{});
  agent.inner->poisoned = true;
  for (const char* line : {"GET /status HTTP/1.1\r\n\r\n", "GET /events HTTP/1.1\r\n\r\n",
                           "POST /stop HTTP/1.1\r\n\r\n", "POST /complete HTTP/1.1\r\n\r\n",
                           "POST /session HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}) {
    // The answer sink exits with code 0, so a request that is answered instead of ending the
    // process fails the expected exit code 101.
    EXPECT_EXIT(serve_request(line, frame_request(line), agent, [](std::string_view) { std::_Exit(0); }),
                testing::ExitedWithCode(101), "agent state poisoned")
        << line;
  }
  // The preflight and the 404 are answered in this process even with the lock poisoned, so neither
  // path takes the lock.
  EXPECT_EQ(parse_answer(answer_request("OPTIONS /session HTTP/1.1\r\n\r\n", agent))->status, 204);
  EXPECT_EQ(parse_answer(answer_request("GET /nothing HTTP/1.1\r\n\r\n", agent))->status, 404);
  // The state file does not exist, so neither the dying children nor these two answers saved
  // anything.
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

// A connection thread that finds the lock poisoned ends the whole process, not
// just itself: a window whose bridge no longer answers must not live on.
TEST(RoutesDeathTest, PoisonedLockFoundByAConnectionEndsTheProcess) {
  // Runs in the EXPECT_EXIT child. The whole request is written before the handler thread starts
  // on the other end of the socket pair. If the process is still alive after ten seconds, it exits
  // with 0, which fails the expectation of 101.
  const auto serve_poisoned = [] {
    SharedAgent agent = make_shared_agent(AgentState{});
    agent.inner->poisoned = true;
    int pair[2];
    // A setup failure exits with 1, which also differs from 101 and so fails the test.
    if (!make_socket_pair(AF_UNIX, SOCK_STREAM, pair)) std::_Exit(1);
    const std::string request = "GET /status HTTP/1.1\r\n\r\n";
    if (write(pair[0], request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::_Exit(1);
    spawn_detached([fd = pair[1], agent] { handle_http(fd, agent); });
    ::sleep(10);
    std::_Exit(0);
  };
  EXPECT_EXIT(serve_poisoned(), testing::ExitedWithCode(101), "agent state poisoned");
}

TEST(Routes, AbandonEventOfASessionPastItsEnd) {
  test::TempHome home;
  AgentState state;
  // endAt is a second in the past, so the "deadlock" session is already over when the stop
  // arrives.
  state.activeSession = session("s-late", now_ms() - 1000, "deadlock");
  SharedAgent agent = make_shared_agent(state);
  const auto before = now_ms();
  const auto a = parse_answer(answer_request("POST /stop HTTP/1.1\r\n\r\n", agent));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  const DistractionEvent e = agent.inner->state.events.at(0);
  EXPECT_EQ(e.rawValue, "idle");  // the mode of the session as it stood: already over
  EXPECT_EQ(e.sessionId, "s-late");
  EXPECT_EQ(e.targetType, "agent");
  EXPECT_EQ(e.targetName, "Abandon Session");
  EXPECT_EQ(e.action, "abandoned");
  EXPECT_EQ(e.pid, static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(e.id.starts_with("event-") && e.id.ends_with("-abandon")) << e.id;
  // The id has the form "event-<ms>-abandon". Dropping the 6 leading and the 8 trailing characters
  // leaves the time, e.g. "event-1700-abandon" gives 1700.
  const TimeMs id_time = std::stoull(e.id.substr(6, e.id.size() - 6 - 8));
  EXPECT_GE(id_time, before);
  // createdAt holds milliseconds as a string and is never earlier than the time in the id.
  EXPECT_GE(std::stoull(e.createdAt), id_time);
}

// Arbitrary requests, built from the pieces that matter plus noise: every one
// is answered once, well-formed, and the state file stays readable.
TEST(Routes, FuzzedRequestsAlwaysGetAWellFormedAnswer) {
  test::TempHome home;
  // A valid session push whose exact byte count is also one of the Content-Length pieces, so some
  // rounds frame a real push correctly.
  const std::string payload = nlohmann::json{{"activeSession",
                                              {{"id", "s1"},
                                               {"sceneName", "Write"},
                                               {"forceLevel", "debug"},
                                               {"startAt", 1},
                                               {"endAt", now_ms() + 60000}}},
                                             {"appRules", {{{"label", "Slack"}}}}}
                                  .dump();
  // The pieces mix accepted and refused methods, paths, origins and hosts with mismatched lengths,
  // broken JSON, invalid UTF-8 and a NUL byte.
  const std::vector<std::string> pieces = {
      "OPTIONS ", "GET /status ", "GET /health ", "GET /events ", "POST /session ", "POST /stop ",
      "POST /complete ", "GET /status?x=1 ", "get ", "HTTP/1.1", "\r\n", "\n", "\r\n\r\n", "\r",
      "Origin: chrome-extension://abc\r\n", "Origin: http://evil.example\r\n", "Host: 127.0.0.1:4517\r\n",
      "Host: evil.example\r\n", "Content-Length: 12\r\n",
      "Content-Length: " + std::to_string(payload.size()) + "\r\n", payload, "{}", "{\"appRules\":null}", "[[[[", "\"\\",
      "\xC3", "\xFF\xFE", std::string("\0", 1), "\xE2\x82\xAC"};
  SharedAgent agent = make_shared_agent(AgentState{});
  std::mt19937 rng(20240517);
  int answered_200 = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string request;
    const int n = static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      // About one piece in eight is a single random byte.
      if (rng() % 8 == 0) {
        request += static_cast<char>(rng() % 256);
      } else {
        request += pieces[rng() % pieces.size()];
      }
    }
    // Half of them end their head as clients do, so that many are whole.
    if (round % 2 == 0) request += "\r\n\r\n";
    // The sink must run exactly once for each request, whether its frame is whole, partial, too
    // large or of bad length.
    int calls = 0;
    std::string answer;
    // The frame is that of the full text, as if every byte arrived in one read.
    serve_request(request, frame_request(request), agent, [&](std::string_view a) {
      ++calls;
      answer = a;
    });
    ASSERT_EQ(calls, 1) << testing::PrintToString(request);
    std::string why;
    const auto parsed = parse_answer(answer, &why);
    ASSERT_TRUE(parsed) << why << " for " << testing::PrintToString(request);
    if (parsed->status == 200) ++answered_200;
  }
  // More than 100 successes out of 4000 show that the fuzz reaches the routes and not only the
  // refusals.
  EXPECT_GT(answered_200, 100);
  // The file exists only if some push was saved; if it does, it must still parse as agent state.
  if (std::filesystem::exists(state_file())) {
    std::string text;
    ASSERT_TRUE(read_file(state_file(), text));
    EXPECT_NO_THROW(parse_agent_state(text));
  }
}

}  // namespace
}  // namespace quillaven
