// Faults on the real program: a damaged state file, SIGKILL during pushes,
// a thousand silent connections, a request of 2 MiB. The windowed agent runs
// on a private Xvfb (when the build has a window) under a throw-away HOME with
// recording launchctl/open stand-ins; holds the port lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_mode.h"
#include "core/records.h"
#include "core/store.h"
#include "fault_fixture.h"
#include "sys/text.h"

namespace quillaven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::Agent;
using test::http;

struct Faults : ::testing::Test {
  test::TempHome home;
  test::PathStandIns tools;
  test::FaultDisplay display;

  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(test::program_path())) << test::program_path();
    tools.add_recorder("launchctl");
    tools.add_recorder("open");
    if (test::program_has_window()) {
      ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    }
    // Other work on this machine may hold the port for a moment.
    ASSERT_TRUE(test::wait_until([] { return !test::port_open(4517); }, 60s)) << "something else listens on 4517";
  }

  bool start(Agent& agent, bool helper = false, test::FileLimit limit = {}) {
    return agent.start(home.path(), getenv("PATH"), display.name, helper, limit);
  }

  // The state file as the program's own reader sees it; nullopt when absent.
  std::optional<AgentState> saved_state() {
    if (!fs::exists(state_file())) return std::nullopt;
    const std::string text = test::read_text(state_file());
    EXPECT_TRUE(is_valid_utf8(text)) << "state file is not UTF-8";
    try {
      return parse_agent_state(text);
    } catch (const JsonReadError& e) {
      ADD_FAILURE() << "state file does not parse: " << e.what() << "\n" << text.substr(0, 400);
      return AgentState{};
    }
  }
};

json body_of(const test::HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// A state with a live session and events, saved by the program's own writer.
std::string good_state_text() {
  AgentState s;
  s.activeSession = FocusSession{"before-damage", {}, "Before", {}, "standard", {}, 1, now_ms() + 600'000};
  s.appRules.push_back(AppRule{{}, "qv-fault-absent", {}, {}});
  for (std::uint32_t i = 1; i <= 20; ++i)
    s.events.push_back({"event-" + std::to_string(i), "before-damage", "app", "x", "x", i, "closed", "1"});
  save_state(s);
  return test::read_text(state_file());
}

struct Damage {
  const char* name;
  std::string (*apply)(const std::string& good);
};

const Damage kDamages[] = {
    {"truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
    {"zeroed", [](const std::string& good) { return std::string(good.size(), '\0'); }},
    {"garbage",
     [](const std::string& good) {
       std::mt19937 rng(4517);
       std::string out(good.size(), '\0');
       for (char& c : out) c = static_cast<char>(rng() & 0xFF);
       return out;
     }},
    {"empty", [](const std::string&) { return std::string(); }},
    {"valid_json_wrong_shape", [](const std::string&) { return std::string(R"({"activeSession":[1,2,3]})"); }},
};

TEST_F(Faults, DamagedStateFileGivesTheDefaultStateAndTheAgentKeepsWorking) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    test::write_file(state_file(), d.apply(good_state_text()));
    Agent agent;
    ASSERT_TRUE(start(agent)) << agent.why;

    const auto status = http(test::get_request("/status"));
    ASSERT_EQ(status.status, 200) << status.head;
    const json report = body_of(status);
    EXPECT_EQ(report["agentMode"], "idle");
    EXPECT_TRUE(report["session"].is_null());
    EXPECT_EQ(report["eventCount"], 0);

    // It goes on working: a push is answered and saved over the damage.
    const std::string id = std::string("after-") + d.name;
    const auto pushed = http(test::post_request("/session", test::session_payload(id, "standard")));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    const auto saved = saved_state();
    ASSERT_TRUE(saved && saved->activeSession);
    EXPECT_EQ(saved->activeSession->id, id);
    EXPECT_EQ(saved->lastAction, "session-synced");
    // The watcher's passes go on too (every 1.5 s, each recording lastScan).
    EXPECT_TRUE(test::wait_until(
        [&] { return body_of(http(test::get_request("/status")))["lastAction"] == "active-clear"; }, 5s));
    EXPECT_TRUE(agent.running());
    agent.kill_hard();
    fs::remove(state_file());
  }
}

// The helper rereads the file every turn: damage must not stop its loop, and a
// protected session saved later is taken up (it runs `open`, the bridge port
// being closed).
TEST_F(Faults, DamagedStateFileDoesNotStopTheHelper) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    fs::remove(tools.dir.path / "open.log");
    test::write_file(state_file(), d.apply(good_state_text()));
    Agent helper;
    ASSERT_TRUE(start(helper, /*helper=*/true)) << helper.why;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(helper.running());
    EXPECT_TRUE(tools.calls("open").empty()) << "the damaged file was read as a protected session";
    good_state_text();
    EXPECT_TRUE(test::wait_until([&] { return !tools.calls("open").empty(); }, 8s))
        << "the helper did not take up the session saved after the damage";
    EXPECT_TRUE(helper.running());
    helper.kill_hard();
    fs::remove(state_file());
  }
}

// Pushes go on without pause while the agent is killed at random moments. After
// every kill the file reads whole, and it holds the last session the agent
// acknowledged or one pushed after it: nothing acknowledged is lost.
TEST_F(Faults, SigkillDuringPushesLeavesAReadableStateFile) {
  constexpr int kRounds = 20;
  std::atomic<long> sent{0}, acked{0};
  std::atomic<bool> stop{false};
  std::thread client([&] {
    for (long n = 1; !stop; ++n) {
      sent = n;
      // Many rules make each save long enough to be caught in the middle.
      const auto a = http(test::post_request(
          "/session", test::session_payload("s-" + std::to_string(n), n % 2 ? "standard" : "deadlock", 60)),
          2s);
      if (a.status == 200) {
        acked = n;
      } else if (!a.connected) {
        std::this_thread::sleep_for(5ms);
      }
    }
  });

  std::mt19937 rng(std::random_device{}());
  long lost = 0, kills_mid_push = 0;
  for (int round = 0; round < kRounds; ++round) {
    Agent agent;
    if (!start(agent)) {
      ADD_FAILURE() << "round " << round << ": " << agent.why;
      break;
    }
    const long acked_at_start = acked;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 700));
    agent.kill_hard();
    const long acked_before = acked, sent_before = sent;
    if (acked_before == acked_at_start) ++kills_mid_push;  // nothing got through in this life

    const auto saved = saved_state();
    if (!saved) {
      EXPECT_EQ(acked_before, 0) << "round " << round << ": the state file is gone";
      continue;
    }
    ASSERT_TRUE(saved->activeSession) << "round " << round;
    const long n = std::stol(saved->activeSession->id.substr(2));
    EXPECT_GE(n, acked_before) << "round " << round << ": an acknowledged push was lost";
    EXPECT_LE(n, sent_before) << "round " << round;
    if (n < acked_before) ++lost;
  }
  stop = true;
  client.join();

  // Saves are renamed into place; a kill between writing and renaming leaves
  // its temporary file behind, and the next start clears it.
  const auto leftovers = [&](pid_t except = -1) {
    const std::string live = ".tmp-" + std::to_string(except) + "-";  // a save in progress now
    int n = 0;
    for (const auto& entry : fs::directory_iterator(state_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp-") != std::string::npos && name.find(live) == std::string::npos) ++n;
    }
    return n;
  };
  const int left_by_kills = leftovers();
  std::cout << "pushes sent " << sent << ", acknowledged " << acked << ", rounds without an acknowledged push "
            << kills_mid_push << ", lost " << lost << ", temporary files left by the last kill " << left_by_kills
            << "\n";
  EXPECT_GT(acked, kRounds) << "too few pushes got through to mean anything";
  Agent after;
  ASSERT_TRUE(start(after)) << after.why;
  EXPECT_EQ(leftovers(after.process.pid), 0);
}

constexpr int kSilent = 1000;

// The test's own side of a thousand connections needs descriptors too.
void allow_client_descriptors() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= kSilent + 200) return;
  if (limit.rlim_max < kSilent + 200) GTEST_SKIP() << "hard limit on open files below " << kSilent + 200;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

struct Silent {
  std::vector<int> fds;
  Clock::time_point opened_at;
  long opened_ms = 0;
  // Closed connections: when the server ended each, counted from opened_at.
  std::vector<long> closed_after_ms;
  ~Silent() {
    for (int fd : fds) close(fd);
  }
  void open(int n) {
    fds.reserve(static_cast<size_t>(n));
    opened_at = Clock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = test::connect_bridge();
      ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
      fds.push_back(fd);
    }
    opened_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened_at).count();
    closed_after_ms.assign(fds.size(), -1);
  }
  // Waits until the server has closed every one (end of stream, no answer) or
  // `limit` has passed since they were opened; returns how many are still open.
  size_t wait_closed(std::chrono::seconds limit) {
    size_t left = std::count(closed_after_ms.begin(), closed_after_ms.end(), -1);
    while (left > 0 && Clock::now() < opened_at + limit) {
      std::vector<pollfd> polled;
      std::vector<size_t> index;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (closed_after_ms[i] >= 0) continue;
        polled.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
      if (poll(polled.data(), polled.size(), 200) <= 0) continue;
      for (size_t k = 0; k < polled.size(); ++k) {
        if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char c;
        EXPECT_LE(recv(polled[k].fd, &c, 1, MSG_DONTWAIT), 0) << "a silent connection got an answer";
        closed_after_ms[index[k]] =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened_at).count();
        --left;
      }
    }
    return left;
  }
  long first_closed() const {
    long first = LONG_MAX;
    for (long t : closed_after_ms)
      if (t >= 0) first = std::min(first, t);
    return first;
  }
  long last_closed() const { return *std::max_element(closed_after_ms.begin(), closed_after_ms.end()); }
};

// A thousand connections that never send: the bridge answers a normal request
// within a second all the same, and closes the silent ones after its read
// time-out (5 s), not before. The agent starts with macOS's default soft limit
// of 256 open files, far below what a thousand connections need.
TEST_F(Faults, ThousandSilentConnectionsDoNotBlockTheBridge) {
  ASSERT_NO_FATAL_FAILURE(allow_client_descriptors());
  Agent agent;
  ASSERT_TRUE(start(agent, false, {.soft = 256})) << agent.why;

  Silent silent;
  ASSERT_NO_FATAL_FAILURE(silent.open(kSilent));

  const auto asked = Clock::now();
  const auto status = http(test::get_request("/health"), 10s);
  const auto answer_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  const std::string proc = "/proc/" + std::to_string(agent.process.pid);
  std::error_code ec;
  const auto agent_fds = std::distance(fs::directory_iterator(proc + "/fd", ec), fs::directory_iterator());
  std::string limit_line = test::read_text(proc + "/limits");
  limit_line = limit_line.substr(limit_line.find("Max open files"));
  limit_line = limit_line.substr(0, limit_line.find('\n'));
  EXPECT_EQ(status.status, 200);
  EXPECT_LT(answer_ms, 1000) << "answered only after " << answer_ms << " ms";

  const size_t open = silent.wait_closed(15s);
  EXPECT_EQ(open, 0u) << open << " silent connections still open 15 s after they were made";
  // Each has 5 s from its own acceptance.
  EXPECT_GE(silent.first_closed(), 4500) << "a silent connection was closed before the read time-out";
  std::cout << kSilent << " silent connections opened in " << silent.opened_ms << " ms; /health answered in "
            << answer_ms << " ms; closed " << silent.first_closed() << " to " << silent.last_closed()
            << " ms after the first was opened; the agent held " << agent_fds << " descriptors (" << limit_line
            << ")\n";

  EXPECT_TRUE(agent.running()) << "the agent ended: " << test::read_text(agent.err);
  EXPECT_EQ(http(test::get_request("/health")).status, 200);
}

// More idle connections than the agent may hold descriptors (hard limit 512):
// the bridge stops accepting short of the limit instead of starving the rest of
// the process (the window's toolkit ends the process when it cannot make a
// pipe), lets the silent ones go in turns as their read time-outs pass, and
// answers again once they have.
TEST_F(Faults, ConnectionsBeyondTheDescriptorLimitDoNotEndTheAgent) {
  ASSERT_NO_FATAL_FAILURE(allow_client_descriptors());
  Agent agent;
  ASSERT_TRUE(start(agent, false, {.soft = 512, .hard = 512})) << agent.why;

  Silent silent;
  ASSERT_NO_FATAL_FAILURE(silent.open(kSilent));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(agent.running()) << "the agent ended: " << test::read_text(agent.err);
  // The watcher still runs ps (pipes) and saves (files) with the connections held.
  ASSERT_EQ(http(test::post_request("/session", test::session_payload("flooded", "standard")), 30s).status, 200);
  const size_t open = silent.wait_closed(40s);
  EXPECT_EQ(open, 0u) << open << " silent connections still open 40 s after they were made";
  EXPECT_TRUE(agent.running()) << "the agent ended: " << test::read_text(agent.err);
  // A pass during the flood may find no descriptor left to start ps with
  // ("scan-failed"); the next one after it lists and finds nothing to block.
  std::string last_action;
  EXPECT_TRUE(test::wait_until(
      [&] {
        const auto status = http(test::get_request("/status"));
        last_action = status.status == 200 ? body_of(status)["lastAction"].get<std::string>() : "";
        return last_action == "active-clear";
      },
      10s))
      << "no successful scanner pass since the flood; last: " << last_action;
  std::cout << kSilent << " silent connections against a limit of 512 descriptors: all closed after "
            << silent.last_closed() << " ms\n";
}

// 2 MiB in one request, twice the largest the bridge takes: an answer, no
// crash, and the agent serves the next request. The oversized push is refused
// whole, and so is a header block that does not end within the bound.
TEST_F(Faults, TwoMebibyteRequestsAreAnsweredWithoutHarm) {
  Agent agent;
  ASSERT_TRUE(start(agent)) << agent.why;
  const std::size_t kSize = 2u << 20;
  std::string big_push = test::session_payload("huge", "standard");
  big_push.insert(big_push.size() - 1, ",\"padding\":\"" + std::string(kSize, 'x') + "\"");
  const std::vector<std::pair<const char*, std::string>> requests = {
      {"push with a 2 MiB body", test::post_request("/session", big_push)},
      {"2 MiB of header lines",
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1:4517\r\n" + std::string(kSize, 'a') + "\r\n\r\n"},
      {"2 MiB request line", "GET /" + std::string(kSize, 'b') + " HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    const auto a = http(request, 20s);
    EXPECT_TRUE(a.connected);
    EXPECT_NE(a.status, 0) << "no answer";
    EXPECT_FALSE(body_of(a).is_discarded()) << a.body.substr(0, 200);
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(http(test::get_request("/health")).status, 200);
  }
  const auto saved = saved_state();
  EXPECT_FALSE(saved && saved->activeSession && saved->activeSession->id == "huge") << "the cut push was taken";
}

// A fault while the agent lock is held (here: the state lock's open throws,
// through a library preloaded by this test only) poisons the state: the window
// ends with status 101 at the next lock, rather than living on with its bridge
// or watcher gone and its port still open (the helper would never relaunch it).
TEST_F(Faults, APoisonedStateEndsTheWindowedProcess) {
  Agent agent;
  setenv("LD_PRELOAD", POISON_PRELOAD, 1);
#ifdef __SANITIZE_ADDRESS__
  // A sanitized program wants its runtime loaded first; the preload comes
  // before it and only passes open on to it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_before = asan ? asan : "";
  setenv("ASAN_OPTIONS", (asan_before.empty() ? "" : asan_before + ":").append("verify_asan_link_order=0").c_str(), 1);
#endif
  const bool started = start(agent);
  unsetenv("LD_PRELOAD");
#ifdef __SANITIZE_ADDRESS__
  if (asan) {
    setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
#endif
  ASSERT_TRUE(started) << agent.why;
  const auto before = test::read_text(state_file());

  test::write_file(home.path() / "poison-state-lock", "");
  const auto pushed = http(test::post_request("/session", test::session_payload("poisoned", "deadlock")), 10s);
  EXPECT_NE(pushed.status, 200) << "the poisoned push was acknowledged";
  const int status = agent.process.wait_exit(15s);
  ASSERT_NE(status, -1) << "the process lives on with a poisoned state";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(test::read_text(agent.err).find("agent state poisoned"), std::string::npos) << test::read_text(agent.err);
  EXPECT_EQ(test::read_text(state_file()), before) << "the poisoned change was saved";
}

}  // namespace
}  // namespace quillaven
