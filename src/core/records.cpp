/*
 * Converts the agent's records to and from JSON. The writers build ordered_json objects key by
 * key, so the output follows declaration order. The readers take a strictly parsed nlohmann::json
 * and check each key's presence and type through small helpers that throw JsonReadError naming the
 * key, then assemble the record. parse_agent_state and parse_agent_payload chain the
 * duplicate-rejecting parser with these readers.
 */
#include "core/records.h"

#include <charconv>
#include <limits>
#include <set>

namespace quillaven {

using nlohmann::json;

namespace {

// An absent optional is written as JSON null, so the key is still present.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <class T>
Json opt_num(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Each element goes through its own to_json overload, so a list takes whatever form its record
// writes.
template <class T>
Json list(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& item : items) a.push_back(to_json(item));
  return a;
}

Json strings(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// Every reader failure ends here, so callers need to catch only one exception type.
[[noreturn]] void fail(const std::string& message) { throw JsonReadError(message); }

const json& require_object(const json& j, const char* record) {
  if (!j.is_object()) fail(std::string("invalid type: expected an object for ") + record);
  return j;
}

// nullptr means the key is absent, which is distinct from a key present with null. The pointer is
// valid only while j lives.
const json* find(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const json& require(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) fail(std::string("missing field `") + key + "`");
  return *v;
}

std::string as_string(const json& v, const char* key) {
  if (!v.is_string()) fail(std::string("invalid type for `") + key + "`: expected a string");
  return v.get<std::string>();
}

// Accepts only integers from 0 to max. A signed zero such as -0 arrives as a signed integer and is
// accepted as 0. Negative numbers, floats such as 1.0 and non-numbers fail. For example,
// 4294967296 for a uint32 field is rejected as out of range rather than truncated.
std::uint64_t as_unsigned(const json& v, const char* key, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
    n = 0;  // "-0"
  } else {
    fail(std::string("invalid value for `") + key + "`: expected an unsigned integer");
  }
  if (n > max) fail(std::string("invalid value for `") + key + "`: out of range");
  return n;
}

bool as_bool(const json& v, const char* key) {
  if (!v.is_boolean()) fail(std::string("invalid type for `") + key + "`: expected a boolean");
  return v.get<bool>();
}

std::string req_string(const json& j, const char* key) { return as_string(require(j, key), key); }

// A missing key and an explicit null both give nullopt; any other non-string value throws.
std::optional<std::string> opt_string(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v || v->is_null()) return std::nullopt;
  return as_string(*v, key);
}

// The limit is the full uint64 range, so only a value that is not an unsigned integer fails here.
TimeMs req_time(const json& j, const char* key) {
  return as_unsigned(require(j, key), key, std::numeric_limits<TimeMs>::max());
}

std::optional<TimeMs> opt_time(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v || v->is_null()) return std::nullopt;
  return as_unsigned(*v, key, std::numeric_limits<TimeMs>::max());
}

// A required list must be present. An optional list may be absent (nullptr), but when present it
// must be an array. Unlike opt_string, a null value throws here.
const json* list_field(const json& j, const char* key, bool required) {
  const json* v = required ? &require(j, key) : find(j, key);
  if (!v) return nullptr;
  if (!v->is_array()) fail(std::string("invalid type for `") + key + "`: expected a sequence");
  return v;
}

// A single non-string item fails the whole record.
std::vector<std::string> string_list(const json& j, const char* key) {
  std::vector<std::string> out;
  if (const json* v = list_field(j, key, false))
    for (const auto& item : *v) out.push_back(as_string(item, key));
  return out;
}

template <class T, class Reader>
std::vector<T> record_list(const json& j, const char* key, bool required, Reader read) {
  std::vector<T> out;
  if (const json* v = list_field(j, key, required))
    for (const auto& item : *v) out.push_back(read(item));
  return out;
}

// A null value counts as absent, as in opt_string. Otherwise the reader's own type checks apply to
// the value.
template <class T, class Reader>
std::optional<T> opt_record(const json& j, const char* key, Reader read) {
  const json* v = find(j, key);
  if (!v || v->is_null()) return std::nullopt;
  return read(*v);
}

}  // namespace

Json to_json(const AppRule& r) {
  Json j = Json::object();
  j["id"] = opt(r.id);
  j["label"] = r.label;
  j["processNames"] = strings(r.processNames);
  j["bundleIds"] = strings(r.bundleIds);
  return j;
}

Json to_json(const SceneInfo& s) {
  Json j = Json::object();
  j["id"] = opt(s.id);
  j["name"] = s.name;
  j["durationMinutes"] = opt_num(s.durationMinutes);
  j["forceLevel"] = opt(s.forceLevel);
  j["task"] = opt(s.task);
  return j;
}

Json to_json(const FocusSession& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["sceneId"] = opt(s.sceneId);
  j["sceneName"] = s.sceneName;
  j["task"] = opt(s.task);
  j["forceLevel"] = opt(s.forceLevel);
  j["intervention"] = opt(s.intervention);
  j["startAt"] = s.startAt;
  j["endAt"] = s.endAt;
  return j;
}

Json to_json(const DistractionEvent& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["sessionId"] = e.sessionId;
  j["targetType"] = e.targetType;
  j["targetName"] = e.targetName;
  j["rawValue"] = e.rawValue;
  j["pid"] = e.pid;
  j["action"] = e.action;
  j["createdAt"] = e.createdAt;
  return j;
}

template <class T>
static Json opt_record_json(const std::optional<T>& v) {
  return v ? to_json(*v) : Json(nullptr);
}

Json to_json(const SessionClock& c) {
  Json j = Json::object();
  j["sessionId"] = c.sessionId;
  j["endAt"] = c.endAt;
  j["bootId"] = c.bootId;
  j["bootMs"] = c.bootMs;
  j["wallMs"] = c.wallMs;
  return j;
}

Json to_json(const AgentState& s) {
  Json j = Json::object();
  j["activeSession"] = opt_record_json(s.activeSession);
  j["scene"] = opt_record_json(s.scene);
  j["appRules"] = list(s.appRules);
  j["events"] = list(s.events);
  j["enforce"] = s.enforce;
  j["lastAction"] = s.lastAction;
  j["lastScan"] = opt_num(s.lastScan);
  j["revision"] = s.revision;
  // Unlike the other optionals, sessionClock is left out entirely when absent rather than written
  // as null. The reader treats both forms as nullopt.
  if (s.sessionClock) j["sessionClock"] = to_json(*s.sessionClock);
  return j;
}

Json to_json(const AgentPayload& p) {
  Json j = Json::object();
  j["activeSession"] = opt_record_json(p.activeSession);
  j["scene"] = opt_record_json(p.scene);
  j["appRules"] = list(p.appRules);
  return j;
}

Json to_json(const AgentStatus& s) {
  Json j = Json::object();
  j["ok"] = s.ok;
  j["enforce"] = s.enforce;
  j["agentMode"] = s.agentMode;
  j["canQuit"] = s.canQuit;
  j["helperInstalled"] = s.helperInstalled;
  j["port"] = s.port;
  j["intervalMs"] = s.intervalMs;
  j["session"] = opt_record_json(s.session);
  j["sceneName"] = opt(s.sceneName);
  j["appRules"] = list(s.appRules);
  j["eventCount"] = s.eventCount;
  j["events"] = list(s.events);
  j["lastAction"] = s.lastAction;
  j["lastScan"] = opt_num(s.lastScan);
  j["bridge"] = s.bridge;
  j["savePending"] = s.savePending;
  j["remainingMs"] = s.remainingMs;
  return j;
}

Json to_json(const DashboardOpenResult& r) {
  Json j = Json::object();
  j["message"] = r.message;
  j["needsInstall"] = r.needsInstall;
  j["extensionPath"] = opt(r.extensionPath);
  return j;
}

Json to_json(const ExtensionStatus& s) {
  Json j = Json::object();
  j["installed"] = s.installed;
  j["extensionId"] = opt(s.extensionId);
  return j;
}

Json to_json(const AbandonResult& r) {
  Json j = Json::object();
  j["ok"] = r.ok;
  j["message"] = r.message;
  return j;
}

Json to_json(const std::vector<DistractionEvent>& events) { return list(events); }

std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_indented(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

json parse_json_strict(std::string_view text) {
  // One set of keys per open object, so that a repeated key is caught while
  // parsing rather than silently overwritten.
  std::vector<std::set<std::string>> open;
  // Keys are tracked per nesting level: object_start pushes a fresh set and object_end pops it, so
  // the same key may appear in sibling or nested objects. For example, {"a":1,"b":{"a":2}} passes,
  // while {"a":1,"a":2} fails at the second "a". Returning true keeps every parsed value.
  auto check = [&open](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        // At a key event, parsed holds the key text. The empty check guards the pop and lookup,
        // although keys only occur inside an object.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
          fail("duplicate field `" + parsed.get<std::string>() + "`");
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // JsonReadError derives from std::runtime_error, not json::exception, so a duplicate-key
    // failure thrown from the callback passes through unchanged. Only nlohmann's own syntax errors
    // are converted below.
    return json::parse(text.begin(), text.end(), check);
  } catch (const json::exception& e) {
    throw JsonReadError(e.what());
  }
}

AppRule app_rule_from_json(const json& j) {
  require_object(j, "AppRule");
  AppRule r;
  r.id = opt_string(j, "id");
  r.label = req_string(j, "label");
  r.processNames = string_list(j, "processNames");
  r.bundleIds = string_list(j, "bundleIds");
  return r;
}

SceneInfo scene_info_from_json(const json& j) {
  require_object(j, "SceneInfo");
  SceneInfo s;
  s.id = opt_string(j, "id");
  s.name = req_string(j, "name");
  // Checked against the uint32 range before the cast, so the stored value never wraps.
  if (const json* v = find(j, "durationMinutes"); v && !v->is_null())
    s.durationMinutes = static_cast<std::uint32_t>(
        as_unsigned(*v, "durationMinutes", std::numeric_limits<std::uint32_t>::max()));
  s.forceLevel = opt_string(j, "forceLevel");
  s.task = opt_string(j, "task");
  return s;
}

FocusSession focus_session_from_json(const json& j) {
  require_object(j, "FocusSession");
  FocusSession s;
  s.id = req_string(j, "id");
  s.sceneId = opt_string(j, "sceneId");
  s.sceneName = req_string(j, "sceneName");
  s.task = opt_string(j, "task");
  s.forceLevel = opt_string(j, "forceLevel");
  s.intervention = opt_string(j, "intervention");
  s.startAt = req_time(j, "startAt");
  s.endAt = req_time(j, "endAt");
  return s;
}

DistractionEvent distraction_event_from_json(const json& j) {
  require_object(j, "DistractionEvent");
  DistractionEvent e;
  e.id = req_string(j, "id");
  e.sessionId = req_string(j, "sessionId");
  e.targetType = req_string(j, "targetType");
  e.targetName = req_string(j, "targetName");
  e.rawValue = req_string(j, "rawValue");
  // The range check against uint32 max keeps the narrowing cast exact.
  e.pid = static_cast<std::uint32_t>(
      as_unsigned(require(j, "pid"), "pid", std::numeric_limits<std::uint32_t>::max()));
  e.action = req_string(j, "action");
  e.createdAt = req_string(j, "createdAt");
  return e;
}

SessionClock session_clock_from_json(const json& j) {
  require_object(j, "SessionClock");
  SessionClock c;
  c.sessionId = req_string(j, "sessionId");
  c.endAt = req_time(j, "endAt");
  c.bootId = req_string(j, "bootId");
  c.bootMs = req_time(j, "bootMs");
  c.wallMs = req_time(j, "wallMs");
  return c;
}

AgentState agent_state_from_json(const json& j) {
  require_object(j, "AgentState");
  AgentState s;
  s.activeSession = opt_record<FocusSession>(j, "activeSession", focus_session_from_json);
  s.scene = opt_record<SceneInfo>(j, "scene", scene_info_from_json);
  // The state file must carry both lists, even if they are empty; a missing one fails the whole
  // state.
  s.appRules = record_list<AppRule>(j, "appRules", true, app_rule_from_json);
  s.events = record_list<DistractionEvent>(j, "events", true, distraction_event_from_json);
  s.enforce = as_bool(require(j, "enforce"), "enforce");
  s.lastAction = as_string(require(j, "lastAction"), "lastAction");
  s.lastScan = opt_time(j, "lastScan");
  // A missing or null revision keeps the default 0.
  if (const json* v = find(j, "revision"); v && !v->is_null())
    s.revision = as_unsigned(*v, "revision", std::numeric_limits<std::uint64_t>::max());
  // A damaged anchor costs only itself: the session is anchored again when read.
  try {
    s.sessionClock = opt_record<SessionClock>(j, "sessionClock", session_clock_from_json);
  } catch (const JsonReadError&) {
    // Only the sessionClock's own read errors are swallowed here; a bad field anywhere else still
    // fails the state.
    s.sessionClock.reset();
  }
  return s;
}

AgentPayload agent_payload_from_json(const json& j) {
  require_object(j, "AgentPayload");
  AgentPayload p;
  p.activeSession = opt_record<FocusSession>(j, "activeSession", focus_session_from_json);
  p.scene = opt_record<SceneInfo>(j, "scene", scene_info_from_json);
  // A payload may omit appRules, which gives an empty list.
  p.appRules = record_list<AppRule>(j, "appRules", false, app_rule_from_json);
  return p;
}

AgentState parse_agent_state(std::string_view text) {
  return agent_state_from_json(parse_json_strict(text));
}

AgentPayload parse_agent_payload(std::string_view text) {
  return agent_payload_from_json(parse_json_strict(text));
}

TimeMs created_at_ms(const DistractionEvent& event) {
  const std::string& text = event.createdAt;
  TimeMs value = 0;
  // For an unsigned type, from_chars accepts digits only, with no sign or surrounding space. Empty
  // text, trailing characters as in "12ab", and values past 64 bits all give 0, while "1500" gives
  // 1500.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace quillaven
