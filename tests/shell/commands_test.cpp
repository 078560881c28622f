// The native commands through their dispatcher, without a window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/dashboard.h"
#include "core/agent_mode.h"
#include "core/records.h"
#include "core/shared_agent.h"
#include "core/store.h"
#include "shell/commands.h"
#include "support/testkit.h"

namespace quillaven::test {
namespace {

using nlohmann::json;

// Builds a session with a fixed id and scene. force_level may be empty, and end_at compared with
// now_ms() decides whether the session still runs.
FocusSession session(std::optional<std::string> force_level, TimeMs end_at) {
  FocusSession s;
  s.id = "session-7";
  s.sceneName = "Writing";
  s.forceLevel = std::move(force_level);
  s.startAt = 1;
  s.endAt = end_at;
  return s;
}

// Reads the event log one JSON object per line, so an empty or missing log gives an empty vector.
// json::parse throws on a malformed line.
std::vector<json> logged_events() {
  std::vector<json> out;
  std::istringstream in(read_text(event_log_file()));
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Each test gets a temporary home plus recorders for open and launchctl, so no real program is
// started. tools.calls returns the arguments each recorder was given.
struct Commands : ::testing::Test {
  TempHome home;
  PathStandIns tools;
  Commands() {
    tools.add_recorder("open");
    tools.add_recorder("launchctl");
  }
};

TEST_F(Commands, AgentStatusReportsTheSharedState) {
  AgentState state;
  state.activeSession = session("deadlock", now_ms() + 60'000);
  const SharedAgent agent = make_shared_agent(state);
  const CommandReply reply = dispatch_command(agent, "agent_status");
  ASSERT_TRUE(reply.ok);
  const json status = json::parse(reply.payload);
  // A session forced to "deadlock" is reported as strict mode with quitting blocked.
  EXPECT_EQ(status["agentMode"], "strict");
  EXPECT_EQ(status["canQuit"], false);
  EXPECT_EQ(status["session"]["id"], "session-7");
  // The same report, but for the countdown, which moves between the two.
  json direct = json::parse(to_compact(agent_status(agent)));
  json answered = status;
  direct.erase("remainingMs");
  answered.erase("remainingMs");
  EXPECT_EQ(answered, direct);
}

TEST_F(Commands, AbandonWithoutSessionChangesAndWritesNothing) {
  AgentState state;
  state.enforce = true;  // left as it is, unlike the bridge's abandon route
  state.lastAction = "active-clear";
  const SharedAgent agent = make_shared_agent(state);
  const CommandReply reply = dispatch_command(agent, "abandon_focus");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, R"({"ok":true,"message":"There is no active focus session."})");
  // The identity lambda copies the shared state out through with_state. Equality with the
  // original, plus the absence of the state file and event log, shows the command neither changed
  // nor wrote anything.
  EXPECT_EQ(with_state(agent, [](AgentState& s) { return s; }), state);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_FALSE(fs::exists(event_log_file()));
}

// raw_value is the rawValue the logged event must carry. In the instantiation below, deadlock
// gives strict, light gives standard, no level gives debug, and an expired session gives idle
// whatever its level.
struct AbandonCase {
  const char* name;
  std::optional<std::string> force_level;
  bool expired;
  const char* raw_value;
};
// Makes gtest print a failing parameter by its name alone.
void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.name; }

class AbandonSession : public Commands, public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonSession, EndsAnySessionAndRecordsOneEvent) {
  const AbandonCase& c = GetParam();
  AgentState state;
  // An expired session ended one millisecond ago; any other ends ten minutes from now.
  state.activeSession = session(c.force_level, c.expired ? now_ms() - 1 : now_ms() + 600'000);
  state.enforce = true;
  // 200 events already: the abandon is kept, the oldest goes.
  for (int i = 0; i < 200; ++i) {
    state.events.push_back({"event-" + std::to_string(i), "old", "app", "Slack", "slack", 1, "closed", "1"});
  }
  const SharedAgent agent = make_shared_agent(state);

  const TimeMs before = now_ms();
  const CommandReply reply = dispatch_command(agent, "abandon_focus");
  const TimeMs after = now_ms();
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, to_compact(AbandonResult{true, std::string(kAbandonedMessage)}));

  const auto events = logged_events();
  ASSERT_EQ(events.size(), 1u);
  const DistractionEvent e = distraction_event_from_json(events[0]);
  EXPECT_EQ(e.sessionId, "session-7");
  EXPECT_EQ(e.targetType, "agent");
  EXPECT_EQ(e.targetName, "Abandon Session");
  EXPECT_EQ(e.rawValue, c.raw_value);
  EXPECT_EQ(e.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(e.action, "abandoned");
  // The id has the form "event-<ms>-abandon". substr skips the 6 characters of "event-" and drops
  // the 8 of "-abandon", so "event-1234-abandon" yields 1234. That time must fall between the
  // clock readings taken around the dispatch.
  const TimeMs id_time = std::stoull(e.id.substr(6, e.id.size() - 6 - 8));
  EXPECT_EQ(e.id, "event-" + std::to_string(id_time) + "-abandon");
  EXPECT_GE(id_time, before);
  EXPECT_LE(id_time, after);
  // createdAt is a decimal string of milliseconds, no earlier than the time in the id.
  EXPECT_GE(std::stoull(e.createdAt), id_time);

  const AgentState saved = load_state();
  EXPECT_FALSE(saved.activeSession);
  EXPECT_FALSE(saved.enforce);
  EXPECT_EQ(saved.lastAction, "session-abandoned");
  // The 200 most recently recorded are kept: the abandon, and not the oldest.
  ASSERT_EQ(saved.events.size(), 200u);
  // The count stays at 200 and the new event is last, so exactly the oldest one was dropped.
  EXPECT_EQ(saved.events.back(), e);
  // The in-memory state matches what was written to disk.
  EXPECT_EQ(with_state(agent, [](AgentState& s) { return s; }), saved);

  const json status = json::parse(dispatch_command(agent, "agent_status").payload);
  EXPECT_TRUE(status["session"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Commands, AbandonSession,
                         ::testing::Values(AbandonCase{"strict", "deadlock", false, "strict"},
                                           AbandonCase{"standard", "light", false, "standard"},
                                           AbandonCase{"debug", std::nullopt, false, "debug"},
                                           AbandonCase{"expired", "deadlock", true, "idle"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, ExtensionStatusSearchesTheChromeProfiles) {
  const SharedAgent agent = make_shared_agent({});
  // With an empty home, no profile has the extension. After a Secure Preferences file in Chrome's
  // "Profile 1" lists an extension whose path is a quillaven/extension folder, that extension's id
  // is reported.
  EXPECT_EQ(dispatch_command(agent, "extension_status").payload, R"({"installed":false,"extensionId":null})");
  write_file(home.path() / "Library/Application Support/Google/Chrome/Profile 1/Secure Preferences",
             R"({"extensions":{"settings":{"abcdefghijklmnopabcdefghijklmnop":{"path":"/x/quillaven/extension"}}}})");
  EXPECT_EQ(dispatch_command(agent, "extension_status").payload,
            R"({"installed":true,"extensionId":"abcdefghijklmnopabcdefghijklmnop"})");
}

TEST_F(Commands, DashboardCommandsOpenChromeAndPassOnTheFailureToStartIt) {
  const SharedAgent agent = make_shared_agent({});
  const std::string not_detected =
      R"({"message":"Chrome extension not detected. Opened the Chrome Web Store install page. )"
      R"(Click Dashboard again after installing.","needsInstall":true,"extensionPath":null})";
  for (const char* name : {"open_dashboard", "prepare_extension_install"}) {
    const CommandReply reply = dispatch_command(agent, name);
    EXPECT_TRUE(reply.ok) << name;
    EXPECT_EQ(reply.payload, not_detected) << name;
  }
  // The recorder joins arguments with tabs. Each of the two commands ran open once, asking Google
  // Chrome to show the store page.
  EXPECT_EQ(tools.calls("open"), (std::vector<std::string>(2, "-a\tGoogle Chrome\t" + std::string(store_page_url()))));

  // No `open` anywhere on PATH: the error text is the answer.
  const std::string old_path = std::getenv("PATH");
  TempDir empty;
  // PATH points at an empty folder so open cannot be found. It is restored before the assertions,
  // so a failure does not leave PATH changed for later tests.
  setenv("PATH", empty.path.c_str(), 1);
  const CommandReply failed = dispatch_command(agent, "open_dashboard");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.payload.empty());
}

TEST_F(Commands, UnknownNamesAreRejectedAndChangeNothing) {
  AgentState state;
  state.activeSession = session("deadlock", now_ms() + 60'000);
  const SharedAgent agent = make_shared_agent(state);
  // Names match exactly: a different case, a trailing space and near names are all unknown. The
  // reply echoes the name as given.
  for (const char* name : {"", "Agent_Status", "abandon_focus ", "quit", "abandon"}) {
    const CommandReply reply = dispatch_command(agent, name);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.payload, "unknown command: " + std::string(name));
  }
  EXPECT_EQ(with_state(agent, [](AgentState& s) { return s; }), state);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(tools.calls("open").empty());
}

TEST(CommandThreads, OnlyCommandsThatWaitLeaveTheEventLoop) {
  for (const char* name : {"extension_status", "open_dashboard", "prepare_extension_install", "abandon_focus"}) {
    // These four report that they may block; agent_status and an unknown name do not.
    EXPECT_TRUE(command_may_block(name)) << name;
  }
  for (const char* name : {"agent_status", "unknown"}) {
    EXPECT_FALSE(command_may_block(name)) << name;
  }
}

}  // namespace
}  // namespace quillaven::test
