/*
 * Checks the JSON reading and writing of the records. Reading is strict: duplicate keys at any
 * depth, trailing text, a null given for a list, and times or ids that are not plain non-negative
 * integers in range all raise JsonReadError, and its message names the offending key. Missing
 * lists read as empty, and unknown keys are ignored. Writing gives every key in declaration order,
 * with null for an absent optional, in compact form or indented by two spaces.
 */
#include <gtest/gtest.h>

#include "core/records.h"

namespace quillaven {
namespace {

// Holds only the required keys; every optional one is absent.
const char* kSession =
    R"({"id":"s1","sceneName":"Deep work","startAt":1,"endAt":2})";

TEST(Records, AppRuleWithOnlyLabelRoundTripsWithEveryKey) {
  const AppRule rule = app_rule_from_json(parse_json_strict(R"({"label":"Slack"})"));
  EXPECT_FALSE(rule.id);
  EXPECT_TRUE(rule.processNames.empty());
  // Keys missing from the input are still written, id as null and the lists as empty arrays, so
  // the output's key set does not depend on what was read.
  EXPECT_EQ(to_compact(rule), R"({"id":null,"label":"Slack","processNames":[],"bundleIds":[]})");
}

TEST(Records, SessionKeysAreWrittenInDeclarationOrder) {
  FocusSession s = focus_session_from_json(parse_json_strict(kSession));
  // Set after reading, to show it is written in its declared place, between task and intervention,
  // rather than appended.
  s.forceLevel = "deadlock";
  EXPECT_EQ(to_compact(s),
            R"({"id":"s1","sceneId":null,"sceneName":"Deep work","task":null,"forceLevel":"deadlock",)"
            R"("intervention":null,"startAt":1,"endAt":2})");
}

TEST(Records, DefaultStateAndStatusLayouts) {
  // A default state writes no sessionClock key; that key appears only when it is set.
  EXPECT_EQ(to_compact(AgentState{}),
            R"({"activeSession":null,"scene":null,"appRules":[],"events":[],"enforce":false,)"
            R"("lastAction":"idle","lastScan":null,"revision":0})");
  // The indented form uses two spaces and ": " between key and value, with no trailing newline.
  EXPECT_EQ(dump_indented(to_json(AgentState{})),
            "{\n  \"activeSession\": null,\n  \"scene\": null,\n  \"appRules\": [],\n  \"events\": [],\n"
            "  \"enforce\": false,\n  \"lastAction\": \"idle\",\n  \"lastScan\": null,\n  \"revision\": 0\n}");
  // An absent extensionPath is written as null, not left out.
  EXPECT_EQ(to_compact(DashboardOpenResult{"m", true, std::nullopt}),
            R"({"message":"m","needsInstall":true,"extensionPath":null})");
  EXPECT_EQ(to_compact(ExtensionStatus{}), R"({"installed":false,"extensionId":null})");
  EXPECT_EQ(to_compact(AbandonResult{true, "x"}), R"({"ok":true,"message":"x"})");
}

struct ReadCase {
  const char* name;
  const char* json;
  bool readable;
  const char* message_part;  // part of the reader's message when unreadable
};

class SessionReading : public testing::TestWithParam<ReadCase> {};

TEST_P(SessionReading, FollowsTheReadingRules) {
  const auto& c = GetParam();
  // A successful read must be a readable case; a JsonReadError must be an unreadable one whose
  // message contains message_part. Any other exception escapes and fails the test.
  try {
    (void)focus_session_from_json(parse_json_strict(c.json));
    EXPECT_TRUE(c.readable) << c.json;
  } catch (const JsonReadError& e) {
    EXPECT_FALSE(c.readable) << c.json;
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
}

// Edge cases: endAt 18446744073709551615 (2^64 − 1) is accepted and one more is rejected; 1.0 and
// 1e3 are rejected even though their values are whole, so only integer literals count; "end_at" is
// just an unknown key.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReading,
    testing::Values(
        ReadCase{"minimal", R"({"id":"a","sceneName":"n","startAt":0,"endAt":18446744073709551615})", true, ""},
        ReadCase{"unknown_keys_ignored", R"({"id":"a","sceneName":"n","startAt":1,"endAt":2,"end_at":9,"x":{}})",
                 true, ""},
        ReadCase{"null_optional", R"({"id":"a","sceneName":"n","startAt":1,"endAt":2,"task":null})", true, ""},
        ReadCase{"missing_id", R"({"sceneName":"n","startAt":1,"endAt":2})", false, "id"},
        ReadCase{"missing_scene_name", R"({"id":"a","startAt":1,"endAt":2})", false, "sceneName"},
        ReadCase{"missing_start", R"({"id":"a","sceneName":"n","endAt":2})", false, "startAt"},
        ReadCase{"missing_end", R"({"id":"a","sceneName":"n","startAt":1})", false, "endAt"},
        ReadCase{"fraction", R"({"id":"a","sceneName":"n","startAt":1.5,"endAt":2})", false, "startAt"},
        ReadCase{"fraction_zero", R"({"id":"a","sceneName":"n","startAt":1.0,"endAt":2})", false, "startAt"},
        ReadCase{"exponent", R"({"id":"a","sceneName":"n","startAt":1e3,"endAt":2})", false, "startAt"},
        ReadCase{"negative", R"({"id":"a","sceneName":"n","startAt":-1,"endAt":2})", false, "startAt"},
        ReadCase{"beyond_64_bits", R"({"id":"a","sceneName":"n","startAt":1,"endAt":18446744073709551616})",
                 false, "endAt"},
        ReadCase{"time_as_text", R"({"id":"a","sceneName":"n","startAt":"1","endAt":2})", false, "startAt"},
        ReadCase{"duplicate_key", R"({"id":"a","id":"b","sceneName":"n","startAt":1,"endAt":2})", false,
                 "duplicate"},
        ReadCase{"not_an_object", R"([1])", false, "object"}),
    [](const auto& info) { return info.param.name; });

TEST(Records, ListsGivenAsNullAreUnreadableButMissingListsAreEmpty) {
  // A list given as null is rejected, while a list that is missing reads as empty.
  EXPECT_THROW(app_rule_from_json(parse_json_strict(R"({"label":"x","processNames":null})")), JsonReadError);
  EXPECT_THROW(parse_agent_payload(R"({"appRules":null})"), JsonReadError);
  const AgentPayload empty = parse_agent_payload("{}");
  EXPECT_FALSE(empty.activeSession);
  EXPECT_FALSE(empty.scene);
  EXPECT_TRUE(empty.appRules.empty());
}

TEST(Records, DuplicateKeysAreCaughtAtAnyDepthButNotAcrossObjects) {
  // The duplicate inside a nested rule object is caught; the same key in two sibling objects is
  // allowed, and "name" appearing as a value is no key at all.
  EXPECT_THROW(parse_agent_payload(R"({"appRules":[{"label":"a","label":"b"}]})"), JsonReadError);
  EXPECT_NO_THROW(parse_agent_payload(R"({"appRules":[{"label":"a"},{"label":"b"}]})"));
  EXPECT_NO_THROW(parse_agent_payload(R"({"scene":{"name":"a"},"appRules":[{"label":"b","id":"name"}]})"));
}

TEST(Records, StateRequiresItsFourKeys) {
  const std::string full = R"({"appRules":[],"events":[],"enforce":false,"lastAction":"idle"})";
  EXPECT_NO_THROW(parse_agent_state(full));
  for (const char* key : {"appRules", "events", "enforce", "lastAction"}) {
    // Parsed afresh on each turn, so exactly one of the four keys is missing each time.
    auto j = nlohmann::json::parse(full);
    j.erase(key);
    try {
      (void)parse_agent_state(j.dump());
      ADD_FAILURE() << "readable without " << key;
    } catch (const JsonReadError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

TEST(Records, SceneAndEventFieldsAreRangeChecked) {
  // durationMinutes must fit in 32 bits: 2^32 is rejected and 2^32 − 1 is read back intact.
  EXPECT_THROW(scene_info_from_json(parse_json_strict(R"({"name":"a","durationMinutes":4294967296})")),
               JsonReadError);
  EXPECT_EQ(scene_info_from_json(parse_json_strict(R"({"name":"a","durationMinutes":4294967295})"))
                .durationMinutes,
            4294967295u);
  const std::string event =
      R"({"id":"e","sessionId":"s","targetType":"app","targetName":"t","rawValue":"r","pid":PID,)"
      R"("action":"closed","createdAt":"1"})";
  // The placeholder is replaced in the text before the strict parse, so each pid reaches the
  // reader as a literal number.
  auto with_pid = [&](const std::string& pid) {
    std::string text = event;
    text.replace(text.find("PID"), 3, pid);
    return parse_json_strict(text);
  };
  EXPECT_EQ(distraction_event_from_json(with_pid("4294967295")).pid, 4294967295u);
  // pid has the same 32-bit range as durationMinutes, and a negative pid is rejected as well.
  EXPECT_THROW(distraction_event_from_json(with_pid("4294967296")), JsonReadError);
  EXPECT_THROW(distraction_event_from_json(with_pid("-1")), JsonReadError);
  auto j = with_pid("1");
  // createdAt is required, even though the other fields are well formed.
  j.erase("createdAt");
  EXPECT_THROW(distraction_event_from_json(j), JsonReadError);
}

TEST(Records, TrailingTextAndInvalidJsonAreRejected) {
  // Text after the value, an unfinished object and empty input are all rejected; only whitespace
  // around the value is allowed.
  EXPECT_THROW(parse_agent_payload("{} x"), JsonReadError);
  EXPECT_THROW(parse_agent_payload("{"), JsonReadError);
  EXPECT_THROW(parse_agent_payload(""), JsonReadError);
  EXPECT_NO_THROW(parse_agent_payload(" {} \n"));
}

TEST(Records, InvalidUtf8IsWrittenAsReplacementCharacter) {
  AppRule rule;
  // The byte 0xFF is never valid UTF-8, so it is written as the replacement character U+FFFD,
  // whose UTF-8 bytes are EF BF BD.
  rule.label = "a\xff";
  EXPECT_EQ(to_compact(rule), "{\"id\":null,\"label\":\"a\xEF\xBF\xBD\",\"processNames\":[],\"bundleIds\":[]}");
}

}  // namespace
}  // namespace quillaven
