// The texts of the block notifications, the end in the user's local time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "shell/commands.h"

namespace quillaven {
namespace {

// The process's time zone for the scope's life.
struct ScopedZone {
  std::optional<std::string> old;
  explicit ScopedZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) old = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old) setenv("TZ", old->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

TEST(BlockNoticeText, NamesTheRuleAsWrittenAndTheSceneUntilItsLocalEnd) {
  constexpr TimeMs kTenUtc = 1'767'261'600'000;  // 2026-01-01 10:00:00 UTC
  const struct {
    const char* zone;
    TimeMs end;
    const char* clock;
  } cases[] = {
      {"UTC0", kTenUtc, "10:00"},
      {"IST-5:30", kTenUtc, "15:30"},   // east of Greenwich
      {"PST8", kTenUtc + 59'999, "02:00"},  // west; seconds do not round up
      {"UTC0", kTenUtc + 14 * 3'600'000, "00:00"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    const BlockNotice notice{"Slack ✓ <b>", "Deep Work", c.end};
    EXPECT_EQ(block_notice_title(notice), "Slack ✓ <b> was closed");
    EXPECT_EQ(block_notice_body(notice), std::string("Deep Work until ") + c.clock) << c.zone;
  }
}

}  // namespace
}  // namespace quillaven
