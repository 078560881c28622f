// The windowed program announces blocks with desktop notifications. It runs on
// a private X server and a private session bus (dbus-run-session) whose
// notification service is notification_recorder.py, which writes down every
// notification it is sent; the blocked apps are copies of sleep under names
// nothing else carries.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_mode.h"
#include "core/records.h"
#include "core/store.h"
#include "display.h"
#include "enforce/scan_fixture.h"
#include "support/testkit.h"

namespace quillaven::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A zone east of Greenwich with a half hour, so that the end shown must be the
// local one: "IST-5:30" is UTC+05:30.
constexpr const char* kZone = "IST-5:30";

// The session's end as the notification must show it, worked out by hand.
std::string local_clock(TimeMs end_at) {
  const long minutes = static_cast<long>((end_at / 1000 + 5 * 3600 + 30 * 60) / 60 % (24 * 60));
  char text[8];
  std::snprintf(text, sizeof text, "%02ld:%02ld", minutes / 60, minutes % 60);
  return text;
}

// A private session bus running the recording notification service (or, with
// `with_service` false, no notification service at all).
struct NotificationBus {
  TempDir dir;
  Background bus;
  std::string address;

  explicit NotificationBus(bool with_service) {
    std::vector<std::string> argv{"dbus-run-session",
                                  "--config-file=" + (source_dir() / "tests/shell/test-session-bus.conf").string(),
                                  "--",
                                  "/usr/bin/python3",
                                  (source_dir() / "tests/shell/notification_recorder.py").string(),
                                  dir.path.string()};
    if (!with_service) argv.push_back("--no-service");
    bus = Background(argv, {}, dir.path / "bus.out", dir.path / "bus.err");
    wait_until([&] { return fs::exists(dir.path / "bus-address") || !bus.running(); }, 15s);
    if (fs::exists(dir.path / "bus-address")) address = read_text(dir.path / "bus-address");
  }

  std::vector<json> received() const {
    std::vector<json> all;
    std::ifstream in(dir.path / "notifications.jsonl");
    for (std::string line; std::getline(in, line);) all.push_back(json::parse(line));
    return all;
  }

  std::string diagnostics() const { return "bus: " + read_text(dir.path / "bus.err"); }
};

// The windowed program (or the helper) under this test's HOME, with recording
// launchctl and open (so no real helper is installed), on the given bus.
struct Program {
  TempDir out;
  Background process;
  Program(const std::vector<std::string>& args, const std::string& display, const std::string& bus_address) {
    std::vector<std::string> argv{program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process = Background(argv,
                         {{"DISPLAY", display},
                          {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                          {"TZ", kZone},
                          {"NO_AT_BRIDGE", "1"}},
                         out.path / "stdout.log", out.path / "stderr.log");
  }
  std::string stderr_text() const { return read_text(out.path / "stderr.log"); }
};

// Copies of sleep under one name, started on demand; all killed at the end.
struct BlockedApp {
  TempDir dir;
  std::string name = unique_name("qv-notify-");
  fs::path program = copy_sleep(dir.path, name);
  std::vector<Background> running;

  void start(int count) {
    for (int i = 0; i < count; ++i) running.emplace_back(std::vector<std::string>{program.string(), "60"},
                                                         std::map<std::string, std::string>{});
  }
  // True once every copy has ended (and been reaped, so no zombie is listed).
  bool all_gone() {
    bool gone = true;
    for (Background& b : running) gone = !b.running() && gone;
    return gone;
  }
};

// What the state file says, or nullopt while it cannot be read.
std::optional<AgentState> saved() {
  try {
    return saved_state();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::size_t events_of(const std::string& label, const std::string& action) {
  const auto state = saved();
  if (!state) return 0;
  std::size_t n = 0;
  for (const DistractionEvent& e : state->events) n += e.targetName == label && e.action == action;
  return n;
}

// Waits for `passes` more passes of the program that saves the state (each
// pass writes its time).
bool wait_for_passes(int passes) {
  std::optional<TimeMs> last;
  int seen = -1;
  return wait_until(
      [&] {
        const auto state = saved();
        if (!state || !state->lastScan) return false;
        if (state->lastScan != last) {
          last = state->lastScan;
          ++seen;
        }
        return seen >= passes;
      },
      std::chrono::milliseconds(5000 * (passes + 1)));
}

// The session and rules of a test: "Deep Work" with two rules.
struct Session {
  FocusSession session;
  AppRule chat;
  AppRule games;
  Session(const std::string& force_level, const BlockedApp& chat_app, const BlockedApp& games_app) {
    session = live_session("session-notify", force_level);
    chat = rule("Team Chat ✓", {chat_app.name});
    games = rule("Games", {games_app.name});
  }
  AgentState state() const { return state_with(session, {chat, games}); }
  std::string body() const { return "Deep Work until " + local_clock(session.endAt); }
};

struct WindowTest : ::testing::Test {
  TempHome home;
  PathStandIns tools;
  VirtualDisplay display;
  BlockedApp chat_app, games_app;

  void SetUp() override {
    tools.add_recorder("launchctl");
    tools.add_recorder("open");
    ASSERT_TRUE(display.ok()) << "no X server could be started";
  }

  std::optional<NotificationBus> bus;
  std::optional<Program> window;

  // A private bus, with the recording service or without any.
  void start_bus(bool with_service) {
    bus.emplace(with_service);
    ASSERT_FALSE(bus->address.empty()) << bus->diagnostics();
  }

  // The windowed program on `bus_address`, until its window shows.
  void open_window(const std::string& bus_address) {
    window.emplace(std::vector<std::string>{}, display.name, bus_address);
    ASSERT_TRUE(wait_until([&] { return find_window(display.name, "Quillaven").has_value(); }, 30s))
        << window->stderr_text();
  }

  // The usual start: the recording bus, the session saved, the window.
  Session open_with_session(const std::string& force_level) {
    Session s(force_level, chat_app, games_app);
    start_bus(true);
    save_state(s.state());
    if (!HasFatalFailure()) open_window(bus->address);
    return s;
  }
};

TEST_F(WindowTest, OneNotificationForAnAppOfEightProcessesAndNoneForItAgainWithinTheMinute) {
  const Session s = open_with_session("standard");
  ASSERT_FALSE(HasFatalFailure());

  chat_app.start(8);
  ASSERT_TRUE(wait_until([&] { return chat_app.all_gone(); }, 20s)) << "the app was not closed";
  ASSERT_TRUE(wait_until([&] { return !bus->received().empty(); }, 20s))
      << "no notification; " << window->stderr_text() << bus->diagnostics();
  const json first = bus->received().at(0);
  EXPECT_EQ(first["summary"], "Team Chat ✓ was closed");
  EXPECT_EQ(first["body"], s.body());
  EXPECT_EQ(first["app"], "Quillaven");
  EXPECT_EQ(events_of(s.chat.label, "closed"), 8u);

  // The same app again: blocked and recorded, not announced.
  chat_app.start(1);
  ASSERT_TRUE(wait_until([&] { return chat_app.all_gone() && events_of(s.chat.label, "closed") == 9; }, 20s));
  // Another rule's block is announced after it: by then the second of the
  // first rule would have come too.
  games_app.start(1);
  ASSERT_TRUE(wait_until([&] { return bus->received().size() >= 2; }, 20s)) << window->stderr_text();
  ASSERT_TRUE(wait_for_passes(2));
  const auto all = bus->received();
  ASSERT_EQ(all.size(), 2u) << json(all).dump();
  EXPECT_EQ(all[1]["summary"], "Games was closed");
  EXPECT_EQ(all[1]["body"], s.body());
  EXPECT_TRUE(window->process.running());
}

TEST_F(WindowTest, ADebugSessionAnnouncesNothing) {
  const Session s = open_with_session("debug");
  ASSERT_FALSE(HasFatalFailure());

  chat_app.start(3);
  ASSERT_TRUE(wait_until([&] { return events_of(s.chat.label, "detected") == 3; }, 20s)) << window->stderr_text();
  ASSERT_TRUE(wait_for_passes(2));
  EXPECT_TRUE(bus->received().empty()) << json(bus->received()).dump();
  EXPECT_FALSE(chat_app.all_gone()) << "a debug session closed the app";
}

// The helper blocks while the window is closed; the window opened within the
// minute announces that block, not the older history. A block the other
// process saves while the window runs is announced too.
TEST_F(WindowTest, BlocksTheHelperRecordedAreAnnounced) {
  ASSERT_NO_FATAL_FAILURE(start_bus(true));
  const Session s("standard", chat_app, games_app);
  AgentState state = s.state();
  // A block of two minutes ago: history, not news.
  state.events.push_back(DistractionEvent{"event-old", s.session.id, "app", s.games.label, games_app.name, 99,
                                          "closed", std::to_string(now_ms() - 120'000)});
  save_state(state);

  {
    Program helper({"--quillaven-helper"}, "", bus->address);
    chat_app.start(2);
    ASSERT_TRUE(wait_until([&] { return chat_app.all_gone() && events_of(s.chat.label, "closed") == 2; }, 15s))
        << helper.stderr_text();
  }  // the helper is stopped here
  ASSERT_NO_FATAL_FAILURE(open_window(bus->address));
  ASSERT_TRUE(wait_until([&] { return !bus->received().empty(); }, 20s)) << window->stderr_text();
  ASSERT_TRUE(wait_for_passes(2));
  auto all = bus->received();
  ASSERT_EQ(all.size(), 1u) << json(all).dump();
  EXPECT_EQ(all[0]["summary"], "Team Chat ✓ was closed");
  EXPECT_EQ(all[0]["body"], s.body());

  // The other process saves a block while the window runs, as the helper's
  // pass does: into the event log and the state file, under the state lock.
  AgentState mine = *saved();
  mine.events.push_back(DistractionEvent{"event-" + std::to_string(now_ms()) + "-77", s.session.id, "app",
                                         s.games.label, games_app.name, 77, "closed", iso_like_now()});
  append_event(mine.events.back());
  save_state(mine);
  ASSERT_TRUE(wait_until([&] { return bus->received().size() >= 2; }, 20s)) << window->stderr_text();
  ASSERT_TRUE(wait_for_passes(2));
  all = bus->received();
  ASSERT_EQ(all.size(), 2u) << json(all).dump();
  EXPECT_EQ(all[1]["summary"], "Games was closed");
  EXPECT_EQ(all[1]["body"], s.body());
}

// Without a notification service, blocking and the window go on, and standard
// error says so once.
class WithoutService : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WithoutService, BlockingAndTheWindowGoOn) {
  const bool bus_without_service = GetParam();
  std::string address = "unix:path=/nonexistent/quillaven-test-bus";
  if (bus_without_service) {
    ASSERT_NO_FATAL_FAILURE(start_bus(false));
    address = bus->address;
  }
  const Session s("standard", chat_app, games_app);
  save_state(s.state());
  ASSERT_NO_FATAL_FAILURE(open_window(address));

  chat_app.start(8);
  ASSERT_TRUE(wait_until([&] { return chat_app.all_gone() && events_of(s.chat.label, "closed") == 8; }, 20s));
  games_app.start(1);
  ASSERT_TRUE(wait_until([&] { return games_app.all_gone() && events_of(s.games.label, "closed") == 1; }, 20s));
  ASSERT_TRUE(wait_for_passes(2));
  EXPECT_TRUE(window->process.running()) << window->stderr_text();
  EXPECT_TRUE(find_window(display.name, "Quillaven").has_value());

  const std::string err = window->stderr_text();
  std::size_t lines = 0;
  for (std::size_t at = err.find("notification"); at != std::string::npos; at = err.find("notification", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("[Quillaven] no desktop notification service answered; blocks are not announced\n"),
            std::string::npos)
      << err;
}

INSTANTIATE_TEST_SUITE_P(Window, WithoutService, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BusWithoutTheService" : "NoBusAtAll"; });

}  // namespace
}  // namespace quillaven::test
