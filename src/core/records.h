// The agent's records and their JSON forms.
//
// One set of lower-camel-case keys on every path (state file, event log, bridge
// answers, command results). Keys are written in declaration order, every key is
// always written (absent values as null, empty lists as []).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/constants.h"

namespace quillaven {

// Milliseconds since the Unix epoch. Every time the program or the extension
// produces fits 64 bits; larger numbers are rejected on reading.
using TimeMs = std::uint64_t;

struct AppRule {
  std::optional<std::string> id;
  std::string label;
  std::vector<std::string> processNames;
  std::vector<std::string> bundleIds;
  bool operator==(const AppRule&) const = default;
};

struct SceneInfo {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::uint32_t> durationMinutes;
  std::optional<std::string> forceLevel;
  std::optional<std::string> task;
  bool operator==(const SceneInfo&) const = default;
};

struct FocusSession {
  std::string id;
  std::optional<std::string> sceneId;
  std::string sceneName;
  std::optional<std::string> task;
  std::optional<std::string> forceLevel;
  std::optional<std::string> intervention;
  TimeMs startAt = 0;
  TimeMs endAt = 0;
  bool operator==(const FocusSession&) const = default;
};

struct DistractionEvent {
  std::string id;
  std::string sessionId;
  std::string targetType;
  std::string targetName;
  std::string rawValue;
  std::uint32_t pid = 0;
  std::string action;
  std::string createdAt;
  bool operator==(const DistractionEvent&) const = default;
};

// An event's createdAt read as milliseconds since 1970; 0 when it is not
// plain decimal digits.
TimeMs created_at_ms(const DistractionEvent& event);

// The anchor of a live session's real length: which session (by id and end)
// and which boot of the machine, and the boot clock's and the wall clock's
// readings when it arrived.
struct SessionClock {
  std::string sessionId;
  TimeMs endAt = 0;
  std::string bootId;
  std::uint64_t bootMs = 0;
  TimeMs wallMs = 0;
  bool operator==(const SessionClock&) const = default;
};

struct AgentState {
  std::optional<FocusSession> activeSession;
  std::optional<SceneInfo> scene;
  std::vector<AppRule> appRules;
  std::vector<DistractionEvent> events;
  bool enforce = false;
  std::string lastAction = "idle";
  std::optional<TimeMs> lastScan;
  // Counts the deliberate session changes (push, stop, complete, abandon) made
  // by either process, so that a save of an older copy never undoes a newer
  // one. Written last; a file without it reads as 0.
  std::uint64_t revision = 0;
  // Written after revision, and only when there is one; a file without it
  // (or with one that cannot be read) gets its session anchored when read.
  std::optional<SessionClock> sessionClock;
  bool operator==(const AgentState&) const = default;
};

struct AgentPayload {
  std::optional<FocusSession> activeSession;
  std::optional<SceneInfo> scene;
  std::vector<AppRule> appRules;
};

struct AgentStatus {
  bool ok = true;
  bool enforce = false;
  std::string agentMode;
  bool canQuit = true;
  bool helperInstalled = false;
  std::uint16_t port = kBridgePort;
  std::uint64_t intervalMs = static_cast<std::uint64_t>(kScanPeriod.count());
  std::optional<FocusSession> session;
  std::optional<std::string> sceneName;
  std::vector<AppRule> appRules;
  std::uint64_t eventCount = 0;
  std::vector<DistractionEvent> events;
  std::string lastAction;
  std::optional<TimeMs> lastScan;
  // This process's bridge listener: "starting", "listening", "port-taken"
  // (another program holds the port) or "failed" (any other bind failure).
  std::string bridge = "starting";
  // True while the state file lacks what this process holds in memory (a save
  // kept because the file's lock was busy): the report is newer than the file.
  bool savePending = false;
  // The session's real time left, by its session clock; 0 when none is live.
  std::uint64_t remainingMs = 0;
};

struct DashboardOpenResult {
  std::string message;
  bool needsInstall = false;
  std::optional<std::string> extensionPath;
};

struct ExtensionStatus {
  bool installed = false;
  std::optional<std::string> extensionId;
};

struct AbandonResult {
  bool ok = true;
  std::string message;
};

// Raised by the readers. what() is the reader's own description of the failure;
// for a missing key it names the key.
struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ordered JSON: members keep the order in which they were added.
using Json = nlohmann::ordered_json;

Json to_json(const AppRule&);
Json to_json(const SceneInfo&);
Json to_json(const FocusSession&);
Json to_json(const DistractionEvent&);
Json to_json(const SessionClock&);
Json to_json(const AgentState&);
Json to_json(const AgentPayload&);
Json to_json(const AgentStatus&);
Json to_json(const DashboardOpenResult&);
Json to_json(const ExtensionStatus&);
Json to_json(const AbandonResult&);
Json to_json(const std::vector<DistractionEvent>&);

// Compact (no white space at all) and indented (two spaces, a line per key).
// Invalid UTF-8 in a text is written as U+FFFD rather than failing.
std::string dump_compact(const Json&);
std::string dump_indented(const Json&);

template <class T>
std::string to_compact(const T& record) {
  return dump_compact(to_json(record));
}

// Parses one JSON document (only white space may follow it). A key that occurs
// twice in one object is an error. Throws JsonReadError.
nlohmann::json parse_json_strict(std::string_view text);

// Readers: unknown keys are ignored, missing required keys and wrong types
// throw JsonReadError.
AppRule app_rule_from_json(const nlohmann::json&);
SceneInfo scene_info_from_json(const nlohmann::json&);
FocusSession focus_session_from_json(const nlohmann::json&);
DistractionEvent distraction_event_from_json(const nlohmann::json&);
SessionClock session_clock_from_json(const nlohmann::json&);
AgentState agent_state_from_json(const nlohmann::json&);
AgentPayload agent_payload_from_json(const nlohmann::json&);

// Text in, record out: parse_json_strict followed by the reader.
AgentState parse_agent_state(std::string_view text);
AgentPayload parse_agent_payload(std::string_view text);

}  // namespace quillaven
