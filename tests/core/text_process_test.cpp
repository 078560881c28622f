/*
 * Tests the text helpers (lossy UTF-8 decoding and validity, Unicode lower case, white-space
 * trimming and splitting) and run_process: arguments passed to a program with no shell between,
 * exit codes, a program that cannot be found, the signals and descriptors a child starts with, and
 * a child killed by a signal.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "sys/process.h"
#include "sys/text.h"

namespace quillaven {
namespace {

// The byte sequence that decode_utf8_lossy puts in place of each invalid subpart, as the cases
// below count them.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xff"
       "b",
       "a" + kFffd + "b"},
      {"\xE2\x82", kFffd},  // a truncated sequence is one replacement
      {"\xE2\x82"
       "A",
       kFffd + "A"},
      {"\xC0\xAF", kFffd + kFffd},                  // overlong: each byte
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},      // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    // A valid input is exactly one that lossy decoding leaves unchanged, so each case checks
    // is_valid_utf8 as well.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, UnicodeLowerCaseAndWhiteSpace) {
  EXPECT_EQ(unicode_lower("Slack HELPER"), "slack helper");
  EXPECT_EQ(unicode_lower("\xC3\x84\xC3\x96 STRA\xC3\x9F" "E"), "\xC3\xA4\xC3\xB6 stra\xC3\x9F" "e");
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // capital I with dot grows by a byte
  // Ideographic space, tab and no-break space are white space.
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 x y\t\xC2\xA0"), "x y");
  EXPECT_EQ(trim_unicode_white_space(" \n "), "");
  // The run between a and b mixes a non-ASCII white space with no ASCII one; leading and trailing
  // runs give no empty pieces, so three pieces remain.
  const auto pieces = split_unicode_white_space("  a\xE2\x80\x83"
                                                "b  c ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], "b");
}

TEST(Process, RunsWithoutAShellAndCapturesOnlyWhenAsked) {
  // printf repeats its format for each argument, giving "a b|$HOME;x|" only if no shell splits "a
  // b", expands $HOME or acts on the semicolon.
  ProcessResult r = run_process({"printf", "%s|", "a b", "$HOME;x"}, {.capture_stdout = true});
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.output, "a b|$HOME;x|");
  r = run_process({"sh", "-c", "exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.success());
  // A program that cannot be found is reported as not started, with the system's message in error
  // rather than an exit code.
  r = run_process({"quillaven-no-such-tool"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "No such file or directory");
}

TEST(Process, ChildStartsWithDefaultSignalsAndOnlyStandardDescriptors) {
  // The parent ignores SIGPIPE and holds an inheritable descriptor; the child must inherit
  // neither.
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  const int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  const std::string fd = std::to_string(leaked);
  const ProcessResult r = run_process(
      {"sh", "-c", "grep SigIgn /proc/self/status; [ -e /proc/$$/fd/" + fd + " ] && echo leaked; true"},
      {.capture_stdout = true});
  // Restored after the run so later tests see the old state.
  close(leaked);
  std::signal(SIGPIPE, old);
  const auto at = r.output.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << r.output;
  // The SigIgn field is 16 hex digits after the 8 characters "SigIgn:\t"; an ignored signal n sets
  // bit n-1, so on Linux SIGPIPE (13) is mask 0x1000.
  const unsigned long long ignored = std::stoull(r.output.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.output;
  EXPECT_EQ(r.output.find("leaked"), std::string::npos) << r.output;
}

TEST(Process, KilledChildIsReportedAsSignaled) {
  // The shell kills itself with SIGKILL, so there is no exit code and the result must show a
  // signal instead.
  const ProcessResult r = run_process({"sh", "-c", "kill -KILL $$"});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.signaled);
  EXPECT_FALSE(r.success());
}

}  // namespace
}  // namespace quillaven
