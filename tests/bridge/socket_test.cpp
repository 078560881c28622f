// The bridge on its real port, in a process of its own (bridge_test_server)
// with a throw-away HOME and recording stand-ins for launchctl and open.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "answer_check.h"
#include "bridge/framing.h"
#include "core/agent_mode.h"
#include "core/store.h"
#include "support/testkit.h"
#include "sys/descriptors.h"
#include "sys/process.h"

namespace quillaven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::parse_answer;
using namespace std::chrono_literals;

constexpr int kPort = 4517;

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Content-Length: 32\r\n"
    "\r\n"
    R"({"ok":false,"error":"not_found"})";

const std::string kIncomplete =
    "HTTP/1.1 400 Bad Request\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Content-Length: 41\r\n"
    "\r\n"
    R"({"ok":false,"error":"incomplete_request"})";

const std::string kTooLarge =
    "HTTP/1.1 413 Content Too Large\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Content-Length: 40\r\n"
    "\r\n"
    R"({"ok":false,"error":"request_too_large"})";

const std::string kNoContent =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Content-Length: 2\r\n"
    "\r\n"
    "{}";

// --- a plain client -------------------------------------------------------

int connect_bridge() {
  const int fd = make_socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{20, 0};  // no test waits for ever on a broken server
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the server's close; closed tells an orderly end of the
// stream from a reset or the client's own time-out.
std::string read_to_end(int fd, bool* closed = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (closed) *closed = n == 0;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// One request on a fresh connection; the whole answer up to the server's close.
// finish: half-close after sending, for requests without a blank line that
// would otherwise wait for the server's read deadline.
std::string round_trip(std::string_view request, bool finish = false) {
  const int fd = connect_bridge();
  if (fd < 0) return "<connect failed>";
  send_all(fd, request);
  if (finish) shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  close(fd);
  return answer;
}

std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:4517\r\n" + std::string(extra_headers) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:4517\r\n\r\n"; }

json session_json(const std::string& id, std::optional<std::string> force, TimeMs end_at) {
  return {{"id", id},        {"sceneId", "scene-1"},  {"sceneName", "Deep work"},
          {"task", "write"}, {"forceLevel", force ? json(*force) : json(nullptr)},
          {"startAt", 1},    {"endAt", end_at}};
}

std::string payload(const std::string& id, std::optional<std::string> force, std::size_t rules = 1) {
  json p = {{"activeSession", session_json(id, std::move(force), now_ms() + 600000)},
            {"scene", {{"name", "Deep work"}, {"durationMinutes", 10}}},
            {"appRules", json::array()}};
  for (std::size_t i = 0; i < rules; ++i)
    p["appRules"].push_back({{"id", "r" + std::to_string(i)},
                             {"label", "App " + std::to_string(i)},
                             {"processNames", {"app" + std::to_string(i), "App Helper " + std::to_string(i)}},
                             {"bundleIds", {"com.example.app" + std::to_string(i)}}});
  return p.dump();
}

json body_of(const std::string& answer, int status = 200) {
  std::string why;
  const auto a = parse_answer(answer, &why);
  if (!a) {
    ADD_FAILURE() << why << "\n" << answer;
    return nullptr;
  }
  EXPECT_EQ(a->status, status) << answer;
  return json::parse(a->body);
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// --- the server under test ------------------------------------------------

struct BridgeServer : ::testing::Test {
  test::TempHome home;
  test::PathStandIns stand_ins;
  test::TempDir logs;
  test::Background server;

  void SetUp() override {
    stand_ins.add_recorder("launchctl");
    stand_ins.add_recorder("open");
    // The lock of this build keeps our own tests apart; another build's tests
    // on the same machine may hold the port for a moment, so wait for it.
    const fs::path err = logs.path / "err.log";
    for (int attempt = 0; attempt < 10; ++attempt) {
      ASSERT_TRUE(test::wait_until([] { return !test::port_open(kPort); }, 60s)) << "127.0.0.1:4517 stays taken";
      fs::remove(err);
      server = test::Background({BRIDGE_TEST_SERVER}, {}, logs.path / "out.log", err);
      ASSERT_GT(server.pid, 0);
      std::error_code ec;
      ASSERT_TRUE(test::wait_until([&] { return test::port_open(kPort) || fs::file_size(err, ec) > 0; }, 10s));
      std::this_thread::sleep_for(100ms);  // the port may have been someone else's
      if (fs::file_size(err, ec) == 0) return;  // bound: no bind failure printed
      server.stop();
    }
    FAIL() << "could not get 127.0.0.1:4517";
  }
  void TearDown() override {
    server.stop();
    // Nothing but the bind line is ever printed; sanitizer reports land here too.
    EXPECT_EQ(test::read_text(logs.path / "err.log"), "");
  }

  json status() { return body_of(round_trip(get("/status"))); }
  // The report less its countdown (remainingMs), which moves on by itself:
  // what a refused request must leave as it was.
  json status_but_countdown() {
    json s = status();
    s.erase("remainingMs");
    return s;
  }
  std::string state_text() { return test::read_text(state_file()); }
  json saved_state() { return json::parse(state_text()); }
};

struct RouteCase {
  std::string request;
  bool finish;      // half-close after sending
  int status;
  std::string exact;  // the whole answer, when it is fixed
};

TEST_F(BridgeServer, RouteTable) {
  const std::string status_body = parse_answer(round_trip(get("/status")))->body;
  const RouteCase cases[] = {
      {get("/status"), false, 200, ""},
      {get("/health"), false, 200, ""},
      {"GET /events HTTP/1.1\r\n\r\n", false, 200, ""},
      {"GET /status HTTP/1.1\nHost: 127.0.0.1\n\n", false, 200, ""},  // bare line feeds
      {"GET /status HTTP/1.1\r\nX-Bytes: \xFF\xC3\r\n\r\n", false, 200, ""},
      {"OPTIONS /session HTTP/1.1\r\nOrigin: chrome-extension://abc\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       false, 204, kNoContent},
      {"OPTIONS * HTTP/1.1\r\n\r\n", false, 204, kNoContent},
      {"OPTIONS /no/such/path?x=1 HTTP/1.1\r\n\r\n", false, 204, kNoContent},
      {get("/status?x=1"), false, 404, kNotFound},
      {get("/status/"), false, 404, kNotFound},
      {"get /status HTTP/1.1\r\n\r\n", false, 404, kNotFound},
      {"HEAD /status HTTP/1.1\r\n\r\n", false, 404, kNotFound},
      {"PUT /session HTTP/1.1\r\n\r\n", false, 404, kNotFound},
      {"DELETE /session HTTP/1.1\r\n\r\n", false, 404, kNotFound},
      {"POST /sessions HTTP/1.1\r\n\r\n", false, 404, kNotFound},
      {"GET  /status HTTP/1.1\r\n\r\n", false, 404, kNotFound},
      {"GET /status\r\n\r\n", false, 404, kNotFound},  // no space after the path
      {"GET /\xFFstatus HTTP/1.1\r\n\r\n", false, 404, kNotFound},
      {"\r\nGET /status HTTP/1.1\r\n\r\n", false, 404, kNotFound},  // blank request line
      {"GET /x\r\n\r\n", false, 404, kNotFound},                 // shorter than 8 bytes
      {"OPTIONS\r\n\r\n", false, 404, kNotFound},
      // Bare line feeds end the head too; the body is the declared byte.
      {"POST /session HTTP/1.1\nContent-Length: 1\n\n{", false, 400, ""},
      // Ended before the head did: nothing is routed.
      {"GET /status ", true, 400, kIncomplete},
      {"OPTIONS /session HTTP/1.1\r\n", true, 400, kIncomplete},
      // Refused framing, a web origin, a foreign host: every error has the same header block.
      {"POST /stop HTTP/1.1\r\nContent-Length: x\r\n\r\n", false, 400, ""},
      {"GET /status HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n", false, 403, ""},
      {"GET /status HTTP/1.1\r\nHost: evil.example\r\n\r\n", false, 403, ""},
      {"POST /stop HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", false, 413, kTooLarge},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    const std::string answer = round_trip(c.request, c.finish);
    std::string why;
    const auto a = parse_answer(answer, &why);
    ASSERT_TRUE(a) << why << "\n" << answer;
    EXPECT_EQ(a->status, c.status);
    if (!c.exact.empty()) {
      EXPECT_EQ(answer, c.exact);
    }
    if (c.status == 200) {
      EXPECT_EQ(a->body, c.request.find("/events") != std::string::npos ? "[]" : status_body);
    }
  }
  // A connection closed without a byte is no request: it gets no answer.
  bool closed = false;
  const int fd = connect_bridge();
  ASSERT_GE(fd, 0);
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd, &closed), "");
  EXPECT_TRUE(closed);
  close(fd);
  EXPECT_FALSE(fs::exists(state_file())) << "no route above changes the state";
}

TEST_F(BridgeServer, SessionTransitionsArePersisted) {
  // Push a protected session.
  json s = body_of(round_trip(post("/session", payload("s-1", "standard"))));
  EXPECT_EQ(s["agentMode"], "standard");
  EXPECT_EQ(s["enforce"], true);
  EXPECT_EQ(s["canQuit"], false);
  EXPECT_EQ(s["session"]["id"], "s-1");
  EXPECT_EQ(s["sceneName"], "Deep work");
  EXPECT_EQ(s["lastAction"], "session-synced");
  json saved = saved_state();
  EXPECT_EQ(saved["activeSession"]["id"], "s-1");
  EXPECT_EQ(saved["enforce"], true);
  EXPECT_EQ(saved["lastAction"], "session-synced");
  EXPECT_EQ(saved["appRules"].size(), 1u);
  EXPECT_FALSE(fs::exists(event_log_file()));

  // Abandon it: one event, in the state, the log and the event list alike.
  const TimeMs before = now_ms();
  s = body_of(round_trip(post("/stop", "")));
  EXPECT_EQ(s["session"], nullptr);
  EXPECT_EQ(s["enforce"], false);
  EXPECT_EQ(s["lastAction"], "session-abandoned");
  EXPECT_EQ(s["eventCount"], 1);
  const auto log = lines_of(event_log_file());
  ASSERT_EQ(log.size(), 1u);
  const json event = json::parse(log[0]);
  EXPECT_EQ(event["sessionId"], "s-1");
  EXPECT_EQ(event["targetType"], "agent");
  EXPECT_EQ(event["targetName"], "Abandon Session");
  EXPECT_EQ(event["rawValue"], "standard");
  EXPECT_EQ(event["pid"], server.pid);
  EXPECT_EQ(event["action"], "abandoned");
  const std::string id = event["id"].get<std::string>();
  ASSERT_TRUE(id.starts_with("event-") && id.ends_with("-abandon")) << id;
  const TimeMs id_time = std::stoull(id.substr(6, id.size() - 6 - 8));
  EXPECT_GE(id_time, before);
  EXPECT_GE(std::stoull(event["createdAt"].get<std::string>()), id_time);
  saved = saved_state();
  EXPECT_EQ(saved["activeSession"], nullptr);
  EXPECT_EQ(saved["enforce"], false);
  EXPECT_EQ(saved["lastAction"], "session-abandoned");
  EXPECT_EQ(saved["events"], json::array({event}));
  EXPECT_EQ(parse_answer(round_trip(get("/events")))->body, "[" + log[0] + "]");

  // Push and complete: no event.
  s = body_of(round_trip(post("/session", payload("s-2", "deadlock"))));
  EXPECT_EQ(s["agentMode"], "strict");
  s = body_of(round_trip(post("/complete", "")));
  EXPECT_EQ(s["session"], nullptr);
  EXPECT_EQ(s["lastAction"], "session-completed");
  EXPECT_EQ(s["eventCount"], 1);
  EXPECT_EQ(saved_state()["lastAction"], "session-completed");
  EXPECT_EQ(saved_state()["activeSession"], nullptr);

  // Abandon with nothing active: no event, but the action is still saved.
  s = body_of(round_trip(post("/stop", "")));
  EXPECT_EQ(s["lastAction"], "session-abandoned");
  EXPECT_EQ(saved_state()["lastAction"], "session-abandoned");
  EXPECT_EQ(lines_of(event_log_file()).size(), 1u);

  // A debug session neither enforces nor protects; a push without a session clears it.
  s = body_of(round_trip(post("/session", payload("s-3", "Deadlock"))));
  EXPECT_EQ(s["agentMode"], "debug");
  EXPECT_EQ(saved_state()["enforce"], false);
  s = body_of(round_trip(post("/session", "{}")));
  EXPECT_EQ(s["session"], nullptr);
  EXPECT_EQ(s["sceneName"], nullptr);
  EXPECT_EQ(s["appRules"], json::array());
  EXPECT_EQ(s["lastAction"], "session-synced");
  EXPECT_EQ(saved_state()["events"].size(), 1u);
}

TEST_F(BridgeServer, BadPushAnswers400AndChangesNothing) {
  body_of(round_trip(post("/session", payload("s-1", "debug"))));
  const std::string status_before = status_but_countdown().dump();
  const std::string file_before = state_text();
  const std::string bad[] = {
      "",
      "not json",
      R"({"activeSession":{"id":"x"}})",
      R"({"appRules":null})",
      R"({"activeSession":null,"activeSession":null})",
      R"({"activeSession":{"id":"x","sceneName":"y","startAt":1.5,"endAt":2}})",
      R"({"appRules":[{"label":"a"}]} trailing)",
      "[\"\\\"\\\\",  // the reader's message quotes this: quotes and backslashes in the error
      std::string(400000, '[') + std::string(400000, ']'),  // deep nesting must not exhaust a stack
  };
  bool saw_quote = false;
  for (const std::string& body : bad) {
    SCOPED_TRACE(body);
    const std::string answer = round_trip(post("/session", body));
    const auto a = parse_answer(answer);
    ASSERT_TRUE(a) << answer;
    EXPECT_EQ(a->status, 400);
    const auto e = nlohmann::ordered_json::parse(a->body);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e.begin().key(), "ok");
    EXPECT_EQ(e["ok"], false);
    ASSERT_TRUE(e["error"].is_string());
    EXPECT_FALSE(e["error"].get<std::string>().empty());
    if (e["error"].get<std::string>().find('"') != std::string::npos) saw_quote = true;
  }
  EXPECT_TRUE(saw_quote) << "one error message should have held a quotation mark";
  EXPECT_EQ(status_but_countdown().dump(), status_before);
  EXPECT_EQ(state_text(), file_before);
}

// Every push of a protected session starts quit protection again (after the
// lock is released); pushes that do not protect start nothing.
TEST_F(BridgeServer, ProtectedPushesStartQuitProtectionEveryTime) {
  const auto kickstarts = [this] {
    int n = 0;
    for (const auto& line : stand_ins.calls("launchctl")) n += line.starts_with("kickstart\t") ? 1 : 0;
    return n;
  };
  for (const std::optional<std::string>& level :
       {std::optional<std::string>("Deadlock"), std::optional<std::string>("debug"), std::optional<std::string>()}) {
    EXPECT_EQ(body_of(round_trip(post("/session", payload("unprotected", level))))["canQuit"], true);
  }
  EXPECT_EQ(body_of(round_trip(post("/session", "{}")))["canQuit"], true);
  body_of(round_trip(post("/session", payload("p-1", "deadlock"))));
  ASSERT_TRUE(test::wait_until([&] { return kickstarts() == 1; }, 10s));
  body_of(round_trip(post("/session", payload("p-1", "deadlock"))));
  ASSERT_TRUE(test::wait_until([&] { return kickstarts() == 2; }, 10s));
  EXPECT_TRUE(status()["helperInstalled"]);
  body_of(round_trip(post("/complete", "")));
  body_of(round_trip(post("/session", payload("d-1", "debug"))));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kickstarts(), 2);
}

// Chromium sends a larger body as a second write after the headers.
TEST_F(BridgeServer, BodyArrivingAfterTheHeadersIsAwaited) {
  const std::string body = payload("late-body", "standard", 12);
  const std::string request = post("/session", body);
  const std::size_t split = request.find("\r\n\r\n") + 4;
  const int fd = connect_bridge();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, std::string_view(request).substr(0, split)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(send_all(fd, std::string_view(request).substr(split)));
  const std::string answer = read_to_end(fd);
  close(fd);
  const json s = body_of(answer);
  EXPECT_EQ(s["session"]["id"], "late-body");
  EXPECT_EQ(s["appRules"].size(), 12u);
}

TEST_F(BridgeServer, LargePushesUpToTheBufferSucceed) {
  const std::string body = payload("big", "trial", 1000);
  ASSERT_GT(body.size(), 100u * 1024);
  const json s = body_of(round_trip(post("/session", body)));
  EXPECT_EQ(s["session"]["id"], "big");
  EXPECT_EQ(s["appRules"].size(), 1000u);
  EXPECT_EQ(saved_state()["appRules"].size(), 1000u);
}

// A request is routed only when it arrived whole. Each of these is refused
// (on a real connection, as a client sends it) and changes nothing: not the
// state in memory, not the state file, not the event log.
TEST_F(BridgeServer, UnfinishedOrOversizedRequestsAreRefusedAndChangeNothing) {
  body_of(round_trip(post("/session", payload("kept", "standard"))));
  // The push installs the helper in the background; the report says so once done.
  ASSERT_TRUE(test::wait_until([&] { return status()["helperInstalled"] == true; }, 10s));
  const std::string status_before = status_but_countdown().dump();
  const std::string file_before = state_text();
  const std::string push = post("/session", payload("replacement", "deadlock"));
  std::string padded = payload("padded", "standard");
  padded.append(kMaxRequestBytes, ' ');
  struct Case {
    std::string name;
    std::string request;
    std::string answer;  // the whole answer
  } cases[] = {
      {"head without its blank line, then end of stream", "POST /stop HTTP/1.1\r\nHost: 127.0.0.1:4517\r\n",
       kIncomplete},
      {"body shorter than its Content-Length, then end of stream", push.substr(0, push.size() - 1), kIncomplete},
      {"sender check only on a whole head", "POST /complete HTTP/1.1\r\nOrigin: http://evil.example\r\n",
       kIncomplete},
      {"head over 1 MiB", "POST /stop HTTP/1.1\r\nX-Pad: " + std::string(kMaxRequestBytes, 'a'), kTooLarge},
      {"body over 1 MiB", post("/session", padded), kTooLarge},
      {"declared body over 1 MiB", "POST /stop HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", kTooLarge},
      {"malformed Content-Length", "POST /stop HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n",
       build_response(400, error_body("invalid_content_length"))},
      {"conflicting Content-Length", "POST /stop HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\n{}",
       build_response(400, error_body("invalid_content_length"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(c.request, true), c.answer);
  }
  EXPECT_EQ(status_but_countdown().dump(), status_before);
  EXPECT_EQ(state_text(), file_before);
  EXPECT_FALSE(fs::exists(event_log_file()));
}

// The body is exactly the declared bytes, blank lines in it included: a
// pretty-printer with CRLF line ends writes them between members.
TEST_F(BridgeServer, BodyWithABlankLineInsideIsTakenWhole) {
  std::string body = json::parse(payload("blank-line", "standard")).dump(2);
  for (std::size_t p = 0; (p = body.find('\n', p)) != std::string::npos; p += 2) body.replace(p, 1, "\r\n");
  body.insert(body.find("\r\n") + 2, "\r\n");  // a blank line after the opening brace
  ASSERT_NE(body.find("\r\n\r\n"), std::string::npos);
  const json s = body_of(round_trip(post("/session", body)));
  EXPECT_EQ(s["session"]["id"], "blank-line");
  EXPECT_EQ(saved_state()["activeSession"]["id"], "blank-line");
}

TEST_F(BridgeServer, ForeignSendersAreRefusedAndChangeNothing) {
  body_of(round_trip(post("/session", payload("s-1", "debug"))));
  const std::string status_before = status_but_countdown().dump();
  const std::string file_before = state_text();
  struct Case {
    std::string request;
    std::string error;
  } cases[] = {
      {post("/session", payload("evil", "deadlock"), "Origin: http://evil.example\r\n"), "forbidden_origin"},
      {post("/session", payload("evil", "deadlock"), "Origin: null\r\n"), "forbidden_origin"},
      {post("/stop", "", "origin: https://localhost:8080\r\n"), "forbidden_origin"},
      {"GET /events HTTP/1.1\r\nHost: 127.0.0.1:4517\r\nOrigin: https://evil.example\r\n\r\n", "forbidden_origin"},
      {"OPTIONS /session HTTP/1.1\r\nHost: 127.0.0.1:4517\r\nOrigin: https://evil.example\r\n\r\n",
       "forbidden_origin"},
      // DNS rebinding: the page's own origin, a foreign host name.
      {"POST /complete HTTP/1.1\r\nHost: evil.example:4517\r\n\r\n", "forbidden_host"},
      {"GET /status HTTP/1.1\r\nHOST: rebind.evil.example\r\n\r\n", "forbidden_host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const std::string answer = round_trip(c.request);
    const auto a = parse_answer(answer);
    ASSERT_TRUE(a) << answer;
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(a->reason, "Forbidden");
    EXPECT_EQ(a->body, R"({"ok":false,"error":")" + c.error + "\"}");
  }
  EXPECT_EQ(status_but_countdown().dump(), status_before);
  EXPECT_EQ(state_text(), file_before);
  EXPECT_FALSE(fs::exists(event_log_file()));

  // The extension itself, and its preflight, pass.
  EXPECT_EQ(round_trip("OPTIONS /session HTTP/1.1\r\nHost: 127.0.0.1:4517\r\nOrigin: chrome-extension://abc\r\n\r\n"),
            kNoContent);
  const json s = body_of(round_trip(post("/session", payload("ext", "debug"),
                                       "Origin: chrome-extension://ndoeghaecnfpkhlmcajkdmlfmkmjbibp\r\n")));
  EXPECT_EQ(s["session"]["id"], "ext");
}

// Another account of the machine reaches the loopback port as easily as the
// user does. It is refused before any route runs, whatever it asks, and learns
// nothing (not even the scene or the task).
TEST_F(BridgeServer, OtherUsersAreRefusedAndChangeNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  body_of(round_trip(post("/session", payload("own", "debug"))));
  const std::string status_before = status_but_countdown().dump();
  const std::string file_before = state_text();
  const std::string url = "http://127.0.0.1:4517";
  const std::vector<std::string> requests[] = {
      {url + "/status"},
      {"--data-binary", payload("theirs", "deadlock"), url + "/session"},
      {"-X", "POST", url + "/stop"},
  };
  for (const auto& request : requests) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "curl",    "-q",            "-s",            "-i",
                                     "--max-time", "20"};
    argv.insert(argv.end(), request.begin(), request.end());
    SCOPED_TRACE(request.back());
    const ProcessResult curl = run_process(argv, {.capture_stdout = true});
    ASSERT_TRUE(curl.success()) << curl.error << " exit " << curl.exit_code;
    EXPECT_EQ(curl.output, build_response(403, error_body("forbidden_user")));
  }
  EXPECT_EQ(status_but_countdown().dump(), status_before);
  EXPECT_EQ(state_text(), file_before);
  EXPECT_FALSE(fs::exists(event_log_file()));
  // The same requests from this user pass.
  EXPECT_EQ(body_of(round_trip(post("/stop", "")))["lastAction"], "session-abandoned");
}

// Many clients at once: every answer well-formed, each push answered with its
// own session, and the state that stays is some client's last push, in memory
// and on disk alike.
TEST_F(BridgeServer, ConcurrentBurst) {
  constexpr int kClients = 8;
  constexpr int kRequests = 200;
  std::vector<std::vector<std::string>> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, &failures] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = "c" + std::to_string(c) + "-" + std::to_string(i);
        std::string request;
        int expected = 200;
        switch (i % 4) {
          case 0:
          case 3:
            request = post("/session", payload(id, i % 8 == 0 ? "Standard" : "debug", 1 + i % 5));
            break;
          case 1:
            request = get(i % 8 == 1 ? "/status" : "/events");
            break;
          case 2:
            request = "OPTIONS /session HTTP/1.1\r\n\r\n";
            expected = 204;
            break;
        }
        if (i == kRequests - 1) request = post("/session", payload(id, "standard"));
        const std::string answer = round_trip(request);
        std::string why;
        const auto a = parse_answer(answer, &why);
        if (!a) {
          failures[c].push_back(id + ": " + why);
          continue;
        }
        if (a->status != expected) failures[c].push_back(id + ": status " + std::to_string(a->status));
        if (request.starts_with("POST /session ") && json::parse(a->body)["session"]["id"] != id)
          failures[c].push_back(id + ": push answered with another session");
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.size() << " failures, first: " << f.front();
  std::set<std::string> last_pushes;
  for (int c = 0; c < kClients; ++c) last_pushes.insert("c" + std::to_string(c) + "-" + std::to_string(kRequests - 1));
  const json s = status();
  ASSERT_TRUE(s["session"].is_object());
  EXPECT_TRUE(last_pushes.count(s["session"]["id"].get<std::string>())) << s["session"]["id"];
  EXPECT_EQ(s["agentMode"], "standard");
  const json saved = saved_state();
  EXPECT_EQ(saved["activeSession"], s["session"]);
  EXPECT_EQ(saved["appRules"], s["appRules"]);
  EXPECT_EQ(saved["lastAction"], "session-synced");
  EXPECT_EQ(saved["enforce"], true);
}

// A client that says nothing is let go after the read deadline without an
// answer; one that stops half-way is told its request was incomplete, and
// nothing of it is routed. Neither holds up anybody else meanwhile.
TEST_F(BridgeServer, SilentAndStalledClientsAreLetGo) {
  const int silent = connect_bridge();
  const int stalled = connect_bridge();
  ASSERT_GE(silent, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(send_all(stalled, "GET /status HTTP/1.1\r\nHost: 127.0.0.1"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(body_of(round_trip(get("/status")))["ok"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "others are served meanwhile";
  bool closed = false;
  EXPECT_EQ(read_to_end(silent, &closed), "");
  EXPECT_TRUE(closed) << "the server ends the silent connection";
  EXPECT_EQ(read_to_end(stalled), kIncomplete);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  close(silent);
  close(stalled);
}

// A child started by the agent must not inherit the port: every socket of the
// server, the listener and an accepted connection, is close-on-exec.
TEST_F(BridgeServer, SocketsAreCloseOnExec) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "reads the server's state in /proc";
  const int held = connect_bridge();  // accepted and waiting for its request
  ASSERT_GE(held, 0);
  const fs::path fds = "/proc/" + std::to_string(server.pid) + "/fd";
  int sockets = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        sockets = 0;
        for (const auto& entry : fs::directory_iterator(fds)) {
          std::error_code ec;
          const auto target = fs::read_symlink(entry.path(), ec).string();
          if (!target.starts_with("socket:")) continue;
          ++sockets;
          std::ifstream info("/proc/" + std::to_string(server.pid) + "/fdinfo/" + entry.path().filename().string());
          std::string key, flags;
          while (info >> key && key != "flags:") {
          }
          info >> flags;
          EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << target << " flags " << flags;
        }
        return sockets >= 2;
      },
      5s));
  close(held);
}

// The ids of a process's threads.
std::set<std::string> threads_of(pid_t pid) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ids.insert(entry.path().filename().string());
  return ids;
}

// Clients at once, each sending its requests one after another; returns what
// went wrong, empty when every request was answered 200.
std::vector<std::string> status_burst(int clients, int requests) {
  std::vector<std::vector<std::string>> failures(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([c, requests, &failures] {
      for (int i = 0; i < requests; ++i) {
        std::string why;
        const auto a = parse_answer(round_trip(get("/status")), &why);
        if (!a || a->status != 200) failures[c].push_back(a ? "status " + std::to_string(a->status) : why);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<std::string> all;
  for (const auto& f : failures) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// Connection threads wait a while for the next connection and then end. Every
// request is answered: by a waiting thread, by a new one, and while the threads
// of the last burst are ending; and the threads started for the bursts all end
// once the bridge is idle.
TEST_F(BridgeServer, ConnectionThreadsAreReusedAndEndWhenIdle) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "reads the server's state in /proc";
  // The main thread, the listener, a sanitizer's own, and at most the one
  // that served the start-up probe.
  const std::set<std::string> before = threads_of(server.pid);
  const auto only_those_before = [&] {
    return std::ranges::includes(before, threads_of(server.pid));
  };

  auto failures = status_burst(8, 100);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();

  // The moment the first waiting thread ends, the rest are about to: a burst
  // now lands on threads that are ending.
  const std::set<std::string> after_burst = threads_of(server.pid);
  const auto one_ended = [&] { return !std::ranges::includes(threads_of(server.pid), after_burst); };
  for (const auto end = std::chrono::steady_clock::now() + 15s; !one_ended() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  failures = status_burst(8, 25);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();

  EXPECT_TRUE(test::wait_until(only_those_before, 15s))
      << threads_of(server.pid).size() << " threads stay, " << before.size() << " before the bursts";
  EXPECT_EQ(body_of(round_trip(get("/status")))["ok"], true);
}

// Open descriptors of a process that are sockets.
int socket_count(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

std::string soft_file_limit(pid_t pid) {
  std::istringstream limits(test::read_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::string soft;
    words >> soft;
    return soft;
  }
  return "";
}

// Idle connections never take the last descriptors of the process: past
// (limit - 128) the listener waits for connections to finish, so saves and
// child processes still get theirs; and the soft limit is raised towards the
// hard one at start, for a thousand connections fit where macOS starts at 256.
TEST(BridgeLimits, ConnectionsLeaveDescriptorsForTheRestOfTheProcess) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "reads the server's state in /proc";
  test::TempHome home;
  test::PathStandIns stand_ins;
  stand_ins.add_recorder("launchctl");
  stand_ins.add_recorder("open");
  test::TempDir logs;
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_cur, 600u) << "the test needs 250 descriptors for its own side";

  struct Case {
    unsigned soft, hard;
  };
  for (const Case c : {Case{300, 300}, Case{256, 0}}) {
    SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
    ASSERT_TRUE(test::wait_until([] { return !test::port_open(kPort); }, 60s));
    std::string script = "ulimit -S -n " + std::to_string(c.soft) + " && ";
    if (c.hard) script += "ulimit -H -n " + std::to_string(c.hard) + " && ";
    test::Background server({"/bin/sh", "-c", script + "exec \"$0\"", BRIDGE_TEST_SERVER}, {},
                            logs.path / "out.log", logs.path / "err.log");
    ASSERT_TRUE(test::wait_until([] { return test::port_open(kPort); }, 10s));
    const rlim_t hard = c.hard ? c.hard : own.rlim_max;
    const rlim_t expected_soft = std::min<rlim_t>(hard, 10240);
    EXPECT_EQ(soft_file_limit(server.pid), std::to_string(expected_soft));
    if (expected_soft > 500) continue;  // the flood below is for the small limit

    std::vector<int> silent;
    for (int i = 0; i < 250; ++i) {
      const int fd = connect_bridge();
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    // Connections plus the listener and the one socket that asks the kernel
    // for peers' users, at most.
    EXPECT_LE(socket_count(server.pid), static_cast<int>(expected_soft) - 128 + 2);
    // Once the first of them time out, a push is taken and saved.
    const std::string pushed = round_trip(post("/session", payload("flooded", "standard")));
    EXPECT_EQ(body_of(pushed)["session"]["id"], "flooded");
    EXPECT_EQ(json::parse(test::read_text(state_file()), nullptr, false)["activeSession"]["id"], "flooded");
    for (int fd : silent) close(fd);
    server.stop();
  }
  // Nothing is printed; sanitizer reports would land here.
  EXPECT_EQ(test::read_text(logs.path / "err.log"), "");
}

TEST(BridgeBind, BusyPortPrintsOneLineAndTheProcessRunsOn) {
  test::TempHome home;
  test::PathStandIns stand_ins;
  stand_ins.add_recorder("launchctl");
  stand_ins.add_recorder("open");
  test::TempDir logs;
  ASSERT_TRUE(test::wait_until([] { return !test::port_open(kPort); }, 60s));
  const int busy = make_socket(AF_INET, SOCK_STREAM);
  const int one = 1;  // earlier tests' connections may linger in TIME_WAIT
  setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 4), 0);
  const fs::path err = logs.path / "err.log";
  test::Background server({BRIDGE_TEST_SERVER}, {}, logs.path / "out.log", err);
  ASSERT_TRUE(test::wait_until([&] { return test::read_text(err).find('\n') != std::string::npos; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(test::read_text(err), "[Quillaven] failed to bind 127.0.0.1:4517: " + std::string(strerror(EADDRINUSE)) + "\n");
  EXPECT_TRUE(server.running());
  server.stop();
  close(busy);
}

}  // namespace
}  // namespace quillaven
