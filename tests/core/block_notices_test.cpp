// Which blocks are announced: one memory carried through a few passes per case.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/block_notices.h"

namespace quillaven {
namespace {

constexpr TimeMs kT0 = 1'767'000'000'000;  // a pass's time; the others are relative to it
// kEnd is one hour (3,600,000 ms) after kT0, so a default session is still live at every pass time
// the cases use, the latest being kT0 + 61,010.
constexpr TimeMs kEnd = kT0 + 3'600'000;

// By default the session began ten minutes (600,000 ms) before kT0 and ends at kEnd; the fixed
// scene name lets each notice's sceneName be checked against the pass's session.
FocusSession session(const std::string& id, TimeMs start = kT0 - 600'000, TimeMs end = kEnd) {
  FocusSession s;
  s.id = id;
  s.sceneName = "Deep Work";
  s.startAt = start;
  s.endAt = end;
  return s;
}

DistractionEvent block(const std::string& id, const std::string& label, TimeMs at,
                       const std::string& action = "closed", const std::string& session_id = "s1") {
  // Fields run id, sessionId, targetType, targetName, rawValue, pid, action, createdAt. The label
  // goes in targetName, and the time is written as decimal text, so an `at` of 0 becomes "0".
  return DistractionEvent{id, session_id, "app", label, "slack-helper", 4242, action, std::to_string(at)};
}

// Eight processes of one app closed in one pass: eight events of one rule.
std::vector<DistractionEvent> eight_of(const std::string& label, TimeMs at) {
  std::vector<DistractionEvent> events;
  // Ids label-0 to label-7 are distinct, so memory records eight seen blocks; all share one label
  // and time, so they count as one rule.
  for (int i = 0; i < 8; ++i) events.push_back(block(label + "-" + std::to_string(i), label, at));
  return events;
}

// `a` is taken by value and extended, so the result keeps a's events before b's; that order
// decides the order of notices, which follows each rule's first block.
std::vector<DistractionEvent> plus(std::vector<DistractionEvent> a, const std::vector<DistractionEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One call: what the state holds at `now`, and the labels announced.
struct Pass {
  std::optional<FocusSession> session;
  std::vector<DistractionEvent> events;
  // The time passed as the current time for this call; `labels` is the expected notice order,
  // empty when nothing is due.
  TimeMs now;
  std::vector<std::string> labels;
};

struct Case {
  const char* name;
  std::vector<Pass> passes;
};

const std::vector<Case>& cases() {
  // Built once on first use, so ValuesIn and the name generator read the same vector.
  static const std::vector<Case> all = [] {
    const auto s1 = session("s1");
    const auto a = block("a", "Slack", kT0);
    const auto b = block("b", "Discord", kT0 + 100);
    const auto a2 = block("a2", "Slack", kT0 + 30'000);
    // a2 is 30,000 ms after a, inside one minute; a3 is 61,000 ms after it, past the minute, so
    // Slack is announced again only at the third pass of the repeat case.
    const auto a3 = block("a3", "Slack", kT0 + 61'000);
    // Boundaries in the cases: a block 60,001 ms older than `now` is dropped at the first look,
    // while one exactly 60,000 ms old is still announced; a block with time "0" is far older and
    // is also dropped.
    return std::vector<Case>{
        {"eight processes of one rule give one notice", {{s1, eight_of("Slack", kT0), kT0 + 5, {"Slack"}}}},
        {"two rules in one pass, in the order of their first block",
         {{s1, {a, b, block("a1", "Slack", kT0 + 200)}, kT0 + 300, {"Slack", "Discord"}}}},
        {"a block seen at one pass is not announced at the next",
         {{s1, {a}, kT0 + 10, {"Slack"}}, {s1, {a}, kT0 + 1500, {}}, {s1, {a, b}, kT0 + 3000, {"Discord"}}}},
        {"the same rule again within the minute gives none, after it one more",
         {{s1, {a}, kT0 + 10, {"Slack"}},
          {s1, {a, a2}, kT0 + 30'010, {}},
          {s1, {a, a2, a3}, kT0 + 61'010, {"Slack"}}}},
        {"debug sessions only detect: nothing is announced",
         {{s1, {block("d", "Slack", kT0, "detected"), block("x", "Slack", kT0, "abandoned")}, kT0 + 10, {}}}},
        {"blocks of another session are not announced", {{s1, {block("o", "Slack", kT0, "closed", "s0")}, kT0, {}}}},
        {"no live session announces nothing", {{std::nullopt, {a}, kT0 + 10, {}}}},
        {"a session still live by its own clock announces past its endAt (the wall clock was moved on)",
         {{session("s1", kT0 - 600'000, kT0), {a}, kT0 + 10, {"Slack"}}}},
        {"history older than a minute is not announced at the first look",
         {{s1, {block("old", "Slack", kT0 - 60'001), block("edge", "Discord", kT0 - 60'000)}, kT0, {"Discord"}}}},
        {"a block another process recorded shows up later, with its own earlier time",
         {{s1, {a}, kT0 + 10, {"Slack"}},
          {s1, {a, block("h", "Discord", kT0 + 5), block("h2", "Slack", kT0 + 6)}, kT0 + 1500, {"Discord"}}}},
        {"a new session starts afresh",
         {{s1, {a}, kT0 + 10, {"Slack"}},
          {session("s2"), {a, block("n", "Slack", kT0 + 20, "closed", "s2")}, kT0 + 30, {"Slack"}}}},
        {"a stop in between starts afresh, even for the same session pushed again",
         {{s1, {a}, kT0 + 10, {"Slack"}}, {std::nullopt, {a}, kT0 + 20, {}}, {s1, {a, a2}, kT0 + 30'010, {"Slack"}}}},
        {"an expiry in between starts afresh",
         {{s1, {a}, kT0 + 10, {"Slack"}},
          {std::nullopt, {a}, kT0 + 20, {}},
          {s1, {a, a2}, kT0 + 30'010, {"Slack"}}}},
        {"the same session pushed again (a new end) keeps what was announced",
         {{s1, {a}, kT0 + 10, {"Slack"}}, {session("s1", kT0 - 600'000, kEnd + 60'000), {a, a2}, kT0 + 30'010, {}}}},
        {"an unreadable time counts as old", {{s1, {block("u", "Slack", 0)}, kT0, {}}}},
        {"a rule without a label is named by its process",
         {{s1, {DistractionEvent{"l", "s1", "app", "", "zoom.us", 7, "closed", std::to_string(kT0)}}, kT0, {"zoom.us"}}}},
        {"a burst of both rules keeps each to one notice",
         {{s1, plus(eight_of("Slack", kT0), eight_of("Discord", kT0 + 1)), kT0 + 5, {"Slack", "Discord"}},
          {s1, plus(plus(eight_of("Slack", kT0), eight_of("Discord", kT0 + 1)), {a2}), kT0 + 30'005, {}}}},
    };
  }();
  return all;
}

class BlockNotices : public ::testing::TestWithParam<Case> {};

TEST_P(BlockNotices, AnnounceWhatIsDue) {
  // A fresh memory for each case: passes within one case carry what was seen and announced, and
  // nothing leaks between cases.
  BlockNoticeMemory memory;
  int n = 0;
  for (const Pass& pass : GetParam().passes) {
    std::vector<std::string> labels;
    // The memory is passed by reference and updated by each call, which is what makes later passes
    // depend on earlier ones.
    for (const BlockNotice& notice : block_notices_due(memory, pass.session, pass.events, pass.now)) {
      labels.push_back(notice.label);
      // Dereferences the session; passes without a session expect no notices, so this body never
      // runs there.
      EXPECT_EQ(notice.sceneName, pass.session->sceneName);
      EXPECT_EQ(notice.endAt, pass.session->endAt);
    }
    // Compared as ordered vectors, so both the count and the order of notices must match; the pass
    // index tells which pass failed.
    EXPECT_EQ(labels, pass.labels) << "pass " << n;
    ++n;
  }
}

INSTANTIATE_TEST_SUITE_P(Core, BlockNotices, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name;
  // Parameter names may hold only letters, digits and underscores, so every other character,
  // spaces and commas included, becomes '_'.
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

TEST(BlockNoticesMemory, KeepsOnlyTheLastMinute) {
  BlockNoticeMemory memory;
  const auto s1 = session("s1");
  const auto events = eight_of("Slack", kT0);
  // One notice for the eight blocks, while all eight are kept as seen.
  ASSERT_EQ(block_notices_due(memory, s1, events, kT0).size(), 1u);
  EXPECT_EQ(memory.seen.size(), 8u);
  EXPECT_EQ(memory.announced.size(), 1u);
  // At kT0 + 60,001 every block is more than a minute old: nothing is announced and both memory
  // sets are emptied, even though the same events are passed again.
  EXPECT_TRUE(block_notices_due(memory, s1, events, kT0 + 60'001).empty());
  EXPECT_TRUE(memory.seen.empty());
  EXPECT_TRUE(memory.announced.empty());
}

}  // namespace
}  // namespace quillaven
