// The scanner's pure parts: reading ps lines, match keys, command tokens and matching.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "enforce/scanner.h"
#include "scan_fixture.h"

namespace quillaven {
namespace {

using test::rule;

// `expected` holds the ProcessInfo the line must parse to, or nullopt when the line must be
// refused.
struct LineCase {
  std::string line;
  std::optional<ProcessInfo> expected;
};

// The rows require that leading white space is skipped and that the pid is decimal with at most
// one leading '+'. The pid must fit in 32 bits: 4294967295 is accepted and 4294967296 is refused.
// A single white-space character ends the pid and another ends the name. The rest, trimmed, is the
// command, so "123  foo" gives an empty name and "foo" as the command.
TEST(ParseProcessLine, Table) {
  const std::vector<LineCase> cases = {
      {"  123 launchd /sbin/launchd", ProcessInfo{123, "launchd", "/sbin/launchd"}},
      {"123 foo", ProcessInfo{123, "foo", ""}},
      {"123", std::nullopt},
      {"abc foo", std::nullopt},
      {"-5 foo", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+7 foo bar", ProcessInfo{7, "foo", "bar"}},
      {"+ foo", std::nullopt},
      {"++7 foo", std::nullopt},
      {"12a foo", std::nullopt},
      {"0 kernel_task", ProcessInfo{0, "kernel_task", ""}},
      {"4294967295 x", ProcessInfo{4294967295u, "x", ""}},
      {"4294967296 x", std::nullopt},
      {"99999999999999999999999 x", std::nullopt},
      // Every single white-space character separates: two blanks give an empty name.
      {"123  foo", ProcessInfo{123, "", "foo"}},
      {"123 ", ProcessInfo{123, "", ""}},
      {"123 foo  bar baz  ", ProcessInfo{123, "foo", "bar baz"}},
      {"123\tGoogle\tChrome --x", ProcessInfo{123, "Google", "Chrome --x"}},
      // An accounting name with a blank: only its first word is the name.
      {" 812 Google Chrome      /Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
       ProcessInfo{812, "Google", "Chrome      /Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}},
      // Unicode white space: ideographic space, no-break space, em space.
      {"\u3000 42\u00A0name\u2003cmd \u2003", ProcessInfo{42, "name", "cmd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_line(c.line), c.expected) << "line: '" << c.line << "'";
}

// The input mixes a CRLF ending, an empty line, a row without a pid, a lone 0xE9 byte that is not
// UTF-8, and a last line with no newline.
TEST(ParseProcessList, SplitsLinesDecodesAndSkipsUnreadable) {
  const std::string output =
      "  1 a x\r\n"
      "2 b\n"
      "\n"
      "not a row\n"
      "4 caf\xE9 /opt/caf\xE9 --go\n"
      "5 c y z";
  // The empty and pid-less lines are dropped and the CR is removed. U+FFFD stands in for the bad
  // byte in both the name and the command.
  const std::vector<ProcessInfo> expected = {
      {1, "a", "x"},
      {2, "b", ""},
      {4, "caf\uFFFD", "/opt/caf\uFFFD --go"},
      {5, "c", "y z"},
  };
  EXPECT_EQ(parse_process_list(output), expected);
  EXPECT_TRUE(parse_process_list("").empty());
  EXPECT_TRUE(parse_process_list("\n").empty());
}

// The rows show that trailing ".exe" suffixes (any case, repeated) come off first, then trailing "
// helper" suffixes, and only then the name is trimmed and lower-cased. So "App.exe " keeps ".exe"
// and " helper" becomes empty.
TEST(NormalizeName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Slack Helper.exe", "slack"},
      {"tool.exe helper", "tool.exe"},
      {"App.exe ", "app.exe"},
      {"Slack", "slack"},
      {"Discord Helper.exe", "discord"},
      {"X.EXE.exe", "x"},
      {"Foo Helper Helper", "foo"},
      {"Foo helper.exe helper", "foo helper.exe"},
      {"  Zoom ", "zoom"},
      {"\u3000Zed\u00A0", "zed"},
      {" helper", ""},
      {"helper", "helper"},
      {"", ""},
      {"ÉCLAIR", "éclair"},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},      // final sigma by the Unicode rules
      {"İstanbul", "i\u0307stanbul"},  // lower-casing may change the byte length
      {"Bad\xFFName", "bad\uFFFDname"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_name(in), out) << "input: '" << in << "'";
}

// Tokens split on any white space, Unicode included. Each keeps only the text after its last '/'
// and is lower-cased with trailing ".exe" removed. A token ending in '/' gives an empty token, and
// duplicates are kept.
TEST(CommandTokens, Table) {
  using Tokens = std::vector<std::string>;
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"node /opt/game-server --port 80", {"node", "game-server", "--port", "80"}},
      {"/Applications/Slack.app/Contents/MacOS/Slack", {"slack"}},
      {"/usr/bin/Tool.exe.exe ARG.EXE", {"tool", "arg"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"dir/ x/y/", {"", ""}},
      {"/opt/My Helper.exe", {"my", "helper"}},
      {"run run", {"run", "run"}},
      {"Slack\u2003Helper", {"slack", "helper"}},
      {"", {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(command_tokens(in), out) << "command: '" << in << "'";
}

struct MatchCase {
  std::string what;
  std::string ps_line;
  AppRule rule;
  bool matches;
};

// A rule matches when its label equals the process name in any case, when a ".app/" folder in the
// command has the label's name, or when a whole token equals it. It also matches when a normalized
// process name of the rule equals the process name. A three-byte key such as "Zed" or "vim" counts
// only by name.
TEST(MatchProcesses, Table) {
  // This row parses to the name "Google", so the match must come from the "Google Chrome.app/"
  // folder in its command.
  const std::string chrome_helper =
      "  903 Google Chrome He /Applications/Google Chrome.app/Contents/Frameworks/Google Chrome "
      "Framework.framework/Versions/120.0/Helpers/Google Chrome Helper (Renderer).app/Contents/MacOS/"
      "Google Chrome Helper (Renderer) --type=renderer";
  const std::vector<MatchCase> cases = {
      {"by name", "  501 Slack /Applications/Slack.app/Contents/MacOS/Slack", rule("Slack"), true},
      {"by name, no command", "501 Slack", rule("Slack"), true},
      {"by name, any case", "501 slack", rule("SLACK"), true},
      {"bundle path of the browser",
       "  812 Google Chrome      /Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
       rule("Google Chrome"), true},
      {"bundle path of a browser helper", chrome_helper, rule("Google Chrome"), true},
      {"3-byte key never looked for in the command", "  77 cli /Applications/Zed.app/Contents/MacOS/cli",
       rule("Zed"), false},
      {"3-byte key by name", "  78 zed /Applications/Zed.app/Contents/MacOS/zed", rule("Zed"), true},
      {"3-byte key never a token", "  79 nvim /usr/bin/vim", rule("vim"), false},
      {"token", "  600 node node /opt/game-server --port 80", rule("game-server"), true},
      {"token must be whole", "  600 node node /opt/game-server --port 80", rule("game"), false},
      {"bundle folder must end in .app/", "  9 x /Applications/Slack.application/x", rule("Slack"), false},
      {"process name as candidate", "  700 Discord /Applications/Discord.app/Contents/MacOS/Discord",
       rule("Voice Chat", {"Discord Helper.exe"}), true},
      {"later process name", "  701 MSTeams /Applications/Microsoft Teams.app/Contents/MacOS/MSTeams",
       rule("Teams", {"Skype", "MSTeams"}), true},
      {"no candidate", "  702 Finder /System/Library/CoreServices/Finder.app/Contents/MacOS/Finder",
       rule("Slack", {"Discord"}), false},
  };
  for (const auto& c : cases) {
    // Rows go through the same parser as real output, so a row that does not parse fails the case.
    const auto process = parse_process_line(c.ps_line);
    ASSERT_TRUE(process) << c.what;
    // Only whether any match came back is checked, not which one.
    const auto found = match_processes({*process}, {c.rule});
    EXPECT_EQ(!found.empty(), c.matches) << c.what;
  }
}

// Pairs are {rule index, process index}. Rule 1's "Bash" matches "bash" only because case is
// ignored. Rule 2 reaches both Slack processes through its process name alone.
TEST(MatchProcesses, RulesOuterProcessesInnerAtMostOncePerRule) {
  const std::vector<ProcessInfo> processes = {
      {10, "Slack", "/Applications/Slack.app/Contents/MacOS/Slack"},
      {11, "bash", "-bash"},
      {12, "Slack", "/Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper"},
  };
  // Both candidates of the first rule match process 10: one pair only.
  const std::vector<AppRule> rules = {rule("Slack", {"slack"}), rule("Bash"), rule("Work Chat", {"Slack"})};
  const std::vector<RuleMatch> expected = {{0, 0}, {0, 2}, {1, 1}, {2, 0}, {2, 2}};
  EXPECT_EQ(match_processes(processes, rules), expected);
}

}  // namespace
}  // namespace quillaven
