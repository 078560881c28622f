// The LaunchAgent installer: the bundle lookup, the property list text, the user's
// launchd domain and the launchctl sequence, run against recording stand-ins
// under a throw-away HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "core/store.h"
#include "protect/launch_agent.h"
#include "protect/quit_protection.h"
#include "sys/program_image.h"
#include "protect_fixture.h"
#include "support/plist.h"

namespace quillaven {
namespace {

using test::PathStandIns;
using test::TempDir;
using test::TempHome;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The opening words of the refusal that install_launch_agent gives when no packaged bundle can be
// found. Callers match only this prefix with StartsWith, so the rest of the sentence is free to
// change.
constexpr const char* kRefusalStart =
    "Quit protection must be enabled from the packaged Quillaven.app, not from a";

// Builds a ProgramLocation whose executable is known and whose error text is empty. The fallback
// bundle is used when no ancestor of the executable is a bundle; an empty fallback means there is
// none, as the lookup cases below show.
ProgramLocation at(const fs::path& exe, const fs::path& fallback) { return {exe, "", fallback}; }

// --- escaping and the property list text ----------------------------------

TEST(EscapePlist, ReplacesTheFiveCharactersAmpersandFirst) {
  // Pairs each input with its expected escaped text. The ampersand has to be replaced before the
  // other four characters, or the entities they produce would be escaped again: "<" would become
  // "&lt;" and then "&amp;lt;". Multi-byte UTF-8 must pass through untouched.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"/Users/ann/plain", "/Users/ann/plain"},
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it&apos;s"},
      {"&amp;", "&amp;amp;"},  // an entity already there is escaped again
      {"&lt;", "&amp;lt;"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
      {"caf\xC3\xA9 \xE2\x86\x92", "caf\xC3\xA9 \xE2\x86\x92"},
  };
  // The input is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(escape_plist(c.in), c.out) << c.in;
}

// The exact text the installer must write. The caller passes values that are already escaped, as
// in "/l/o&amp;", because this helper escapes nothing itself.
std::string expected_plist(const std::string& program, const std::string& out, const std::string& err) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>com.quillaven.helper</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" + program + "</string>\n"
         "    <string>--quillaven-helper</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>KeepAlive</key>\n"
         "  <true/>\n"
         "  <key>StandardOutPath</key>\n"
         "  <string>" + out + "</string>\n"
         "  <key>StandardErrorPath</key>\n"
         "  <string>" + err + "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// Both conversions apply to the path arguments. The stray 0xFF byte becomes U+FFFD, encoded as EF
// BF BD, while the ampersand in the output path is still escaped.
TEST(LaunchAgentPlist, InvalidUtf8InAPathBecomesReplacementCharacters) {
  EXPECT_EQ(launch_agent_plist("/a/\xFF.app/x", "/l/o&", "/l/e"),
            expected_plist("/a/\xEF\xBF\xBD.app/x", "/l/o&amp;", "/l/e"));
}

// plist_refusal returns nullopt for text that XML 1.0 can hold, and otherwise a message naming the
// offending code point in U+XXXX form. Refused: control characters below U+0020 other than tab,
// newline and return, plus U+FFFE and U+FFFF. DEL and U+FFFD are accepted.
TEST(PlistRefusal, RefusesWhatXmlCannotCarry) {
  const struct {
    std::string in;
    // A null code marks a row that must be accepted.
    const char* code;  // nullptr: accepted
  } cases[] = {
      {"/Users/ann/Applications/Quillaven.app", nullptr},
      {"tab\tline\nreturn\r", nullptr},  // the three controls XML allows
      {"del\x7F and \xEF\xBF\xBD", nullptr},  // DEL, and the replacement character
      {"/Users/a\x01nn", "U+0001"},
      {"\x1B[31m", "U+001B"},
      {std::string("nul\0", 4), "U+0000"},
      {"/x/\x1F", "U+001F"},
      {"not a character \xEF\xBF\xBE", "U+FFFE"},
      {"not a character \xEF\xBF\xBF", "U+FFFF"},
  };
  for (const auto& c : cases) {
    // The refusal is computed once, so both matchers below check the same message.
    const auto refusal = plist_refusal(c.in);
    if (!c.code) {
      EXPECT_EQ(refusal, std::nullopt) << c.in;
      continue;
    }
    // ASSERT leaves the whole test at the first missing refusal, because dereferencing an empty
    // optional in the next lines would be undefined.
    ASSERT_TRUE(refusal) << c.in;
    EXPECT_THAT(*refusal, StartsWith("The path \"")) << c.in;
    // The code point appears in parentheses, e.g. "(U+001B) that a property list cannot carry" for
    // the escape sequence.
    EXPECT_THAT(*refusal, ::testing::HasSubstr(std::string("(") + c.code + ") that a property list cannot carry"));
  }
  // The control character is shown, not written.
  EXPECT_THAT(plist_refusal("/Users/a\x01nn").value_or(""), StartsWith("The path \"/Users/a\\x01nn\" holds"));
  // A raw NUL in the path is likewise shown in escaped form, so the message holds no NUL byte at
  // all.
  EXPECT_EQ(plist_refusal(std::string("nul\0", 4)).value_or("").find('\0'), std::string::npos);
}

// --- the installation, with recording launchctl and id ---------------------

struct InstallFixture : ::testing::Test {
  // Root for the throw-away home and every fake bundle.
  TempDir root;
  TempHome home_guard;
  PathStandIns tools;
  // The fixture's home folder. HOME is pointed at it in SetUp, and the installer derives every
  // path it writes from there.
  fs::path home;
  void SetUp() override {
    // A home folder whose name needs every one of the five entities.
    home = root.path / "it's \"A&B\" <home>";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    tools.add_script("id", "printf ' 501\\n'\n");
  }
  // Where the installer is expected to write the list: the user's LaunchAgents folder, with the
  // file named after the job label.
  fs::path plist() const { return home / "Library" / "LaunchAgents" / "com.quillaven.helper.plist"; }
  // The recorder joins a call's arguments with tabs. bootout names the job as domain/label.
  std::string bootout_call() const { return "bootout\tgui/501/com.quillaven.helper"; }
  // bootstrap takes the domain and the list's real path, which is not escaped.
  std::string bootstrap_call() const { return "bootstrap\tgui/501\t" + plist().string(); }
};

TEST_F(InstallFixture, WritesThePropertyListByteForByteAndReloadsTheJob) {
  // A recorder that succeeds, so only the call sequence matters here.
  tools.add_recorder("launchctl");
  const fs::path program = test::make_fake_bundle(root.path / "Quillaven.app");
  // nullopt means success. The missing fallback is never used, because the executable lies inside
  // a bundle.
  ASSERT_EQ(install_launch_agent(at(program, root.path / "missing.app")), std::nullopt);

  // Each of the five characters in the home folder's name turns into its entity, e.g. "&" into
  // "&amp;" and "'" into "&apos;".
  const std::string escaped_home = root.path.string() + "/it&apos;s &quot;A&amp;B&quot; &lt;home&gt;";
  const std::string logs = escaped_home + "/Library/Application Support/Quillaven/";
  EXPECT_EQ(test::read_text(plist()),
            expected_plist(program.string(), logs + "helper.log", logs + "helper.err.log"));
  // The list path this fixture computes agrees with the one the library reports.
  EXPECT_EQ(plist(), launch_agent_file());
  // The helper's output folder exists, so that launchd can start the job.
  EXPECT_TRUE(fs::is_directory(state_dir()));
  // On a first installation there is no earlier list to compare with, so there is no print call,
  // only bootout followed by bootstrap.
  EXPECT_THAT(tools.calls("launchctl"), ElementsAre(bootout_call(), bootstrap_call()));
  // No temporary file is left beside the list.
  EXPECT_EQ(std::distance(fs::directory_iterator(plist().parent_path()), fs::directory_iterator()), 1);

  // A real property-list parser reads the values back as they were.
  const auto values = test::parse_plist(plist());
  // A parse failure would make the comparison below meaningless.
  ASSERT_TRUE(values);
  // The parser undoes the escaping, so the values are compared with the raw, unescaped home path.
  const std::string state = (home / "Library" / "Application Support" / "Quillaven").string();
  EXPECT_EQ(*values, (test::PlistValues{{"Label", {"com.quillaven.helper"}},
                                        {"ProgramArguments", {program.string(), "--quillaven-helper"}},
                                        {"RunAtLoad", {"true"}},
                                        {"KeepAlive", {"true"}},
                                        {"StandardOutPath", {state + "/helper.log"}},
                                        {"StandardErrorPath", {state + "/helper.err.log"}}}));
}

// Both cases are refused before anything is created: neither Library nor launchctl is touched.
TEST_F(InstallFixture, APathThatXmlCannotCarryIsRefusedAndNothingIsWritten) {
  tools.add_recorder("launchctl");
  const struct {
    const char* name;
    fs::path bundle;
    // Each case may swap HOME for a home folder whose name holds a control character.
    fs::path home;  // empty: the fixture's
  } cases[] = {
      {"bundle", root.path / "Quill\x01" "aven.app", ""},
      {"home folder", root.path / "Quillaven.app", root.path / "ann\x1B"},
  };
  for (const auto& c : cases) {
    const fs::path program = test::make_fake_bundle(c.bundle);
    // An empty home in the case table means the fixture's own folder is used.
    const fs::path user_home = c.home.empty() ? home : c.home;
    fs::create_directories(user_home);
    setenv("HOME", user_home.c_str(), 1);
    const auto result = install_launch_agent(at(program, ""));
    // HOME is restored before the assertions, because a failing ASSERT returns early and would
    // otherwise leave HOME pointing at this case's folder.
    setenv("HOME", home.c_str(), 1);
    ASSERT_TRUE(result) << c.name;
    EXPECT_THAT(*result, StartsWith("The path \"")) << c.name;
    // No Library folder at all means the refusal came before any directory was made.
    EXPECT_FALSE(fs::exists(user_home / "Library")) << c.name;
  }
  // Neither case reaches launchctl.
  EXPECT_TRUE(tools.calls("launchctl").empty());
}

// The very list is loaded already: the job is left for the kickstart that
// follows, unless launchd does not have it.
TEST_F(InstallFixture, AnUnchangedListOfALoadedJobIsNotReloaded) {
  // One installation with the recorder succeeding, then a second one with an identical program and
  // therefore an identical list.
  const fs::path program = test::make_fake_bundle(root.path / "Quillaven.app");
  const std::string print_call = "print\tgui/501/com.quillaven.helper";
  tools.add_recorder("launchctl");
  ASSERT_EQ(install_launch_agent(at(program, "")), std::nullopt);
  const std::string first = test::read_text(plist());
  ASSERT_EQ(install_launch_agent(at(program, "")), std::nullopt);
  // The second installation only asks launchd, through print, whether the job is loaded. Since
  // print succeeds, no bootout and no bootstrap follow.
  EXPECT_THAT(tools.calls("launchctl"), ElementsAre(bootout_call(), bootstrap_call(), print_call));
  // The list is left exactly as the first installation wrote it.
  EXPECT_EQ(test::read_text(plist()), first);

  // Not loaded (print fails): reloaded.
  fs::remove(tools.dir.path / "launchctl.log");
  // Recorder that exits 0 except for print, which fails with a nonzero status, so the job looks
  // unloaded.
  tools.add_recorder("launchctl", 0, "[ \"$1\" = print ] && exit 113\n");
  ASSERT_EQ(install_launch_agent(at(program, "")), std::nullopt);
  // Order: the check comes first, then the full reload.
  EXPECT_THAT(tools.calls("launchctl"), ElementsAre(print_call, bootout_call(), bootstrap_call()));
}

// launchd still releasing the label: the bootstrap is tried again for a few
// seconds, then given up.
TEST_F(InstallFixture, ABootstrapThatLaunchdKeepsRefusingIsGivenUp) {
  // Every bootstrap fails with status 5 and an error line, so the installer can only retry and
  // then give up.
  tools.add_recorder("launchctl", 0,
                     "[ \"$1\" = bootstrap ] && { echo 'Bootstrap failed: 5: Input/output error' >&2; exit 5; }\n");
  const auto start = std::chrono::steady_clock::now();
  const auto result = install_launch_agent(at(test::make_fake_bundle(root.path / "Quillaven.app"), ""));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, "LaunchAgent installation failed.");
  const auto calls = tools.calls("launchctl");
  // One bootout plus at least three bootstrap attempts, and at most eleven.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_LE(calls.size(), 12u);
  EXPECT_EQ(calls.front(), bootout_call());
  // Every retry is a bootstrap alone; no bootout is repeated between attempts.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], bootstrap_call()) << i;
  // The retries are spread over at least four seconds, yet the whole attempt ends well within
  // thirty.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(InstallFixture, ASecondInstallationRewritesTheFileAndReloadsAgain) {
  tools.add_recorder("launchctl");
  const fs::path program = test::make_fake_bundle(root.path / "Quillaven.app");
  ASSERT_EQ(install_launch_agent(at(program, "")), std::nullopt);
  const std::string first = test::read_text(plist());
  // A list whose content differs from what would be written forces a full reload, not the print
  // check.
  test::write_file(plist(), "stale");
  ASSERT_EQ(install_launch_agent(at(program, "")), std::nullopt);
  // The stale text is replaced with the same bytes as the first installation wrote.
  EXPECT_EQ(test::read_text(plist()), first);
  EXPECT_THAT(tools.calls("launchctl"),
              ElementsAre(bootout_call(), bootstrap_call(), bootout_call(), bootstrap_call()));
}

// A failed bootout is ignored, since the job may simply not be loaded. A failed bootstrap is
// reported, whether it exits nonzero or dies from a signal.
TEST_F(InstallFixture, OutcomeOfBootoutIsIgnoredAndOfBootstrapReported) {
  const struct {
    const char* name;
    const char* launchctl;  // sh run after the call is recorded
    std::optional<std::string> result;
  } cases[] = {
      {"both succeed", "", std::nullopt},
      {"bootout fails (job not loaded)", "[ \"$1\" = bootout ] && exit 3\n", std::nullopt},
      {"bootout killed by a signal", "[ \"$1\" = bootout ] && kill -9 $$\n", std::nullopt},
      {"bootstrap fails", "[ \"$1\" = bootstrap ] && exit 5\n", "LaunchAgent installation failed."},
      {"bootstrap killed by a signal", "[ \"$1\" = bootstrap ] && kill -9 $$\n",
       "LaunchAgent installation failed."},
  };
  const fs::path program = test::make_fake_bundle(root.path / "Quillaven.app");
  for (const auto& c : cases) {
    // Clears the recorded calls of the previous case.
    fs::remove(tools.dir.path / "launchctl.log");
    // Without a list on disk each case is a first installation, so no print call appears in the
    // sequence.
    fs::remove(plist());  // a first installation each time
    tools.add_recorder("launchctl", 0, c.launchctl);
    EXPECT_EQ(install_launch_agent(at(program, "")), c.result) << c.name;
    EXPECT_THAT(tools.calls("launchctl"), ElementsAre(bootout_call(), bootstrap_call())) << c.name;
  }
}

TEST_F(InstallFixture, LaunchctlThatCannotBeStartedGivesTheSystemText) {
  // PATH holds only the folder with the id stand-in: no launchctl anywhere.
  const std::string old = std::getenv("PATH");
  setenv("PATH", tools.dir.path.c_str(), 1);
  const auto result = install_launch_agent(at(test::make_fake_bundle(root.path / "Quillaven.app"), ""));
  setenv("PATH", old.c_str(), 1);
  // The error is the system's text for a missing program, passed on unchanged.
  EXPECT_EQ(result, "No such file or directory");
  // The list is written before launchctl is looked for, so it remains on disk after the failure.
  EXPECT_TRUE(fs::is_regular_file(plist()));
}

TEST_F(InstallFixture, ExecutableBelowTargetIsRefusedAndNothingIsWritten) {
  tools.add_recorder("launchctl");
  // An executable below a target/debug folder counts as a development build. With the fallback
  // bundle missing, it must be refused.
  const fs::path exe = root.path / "desktop-app" / "src-shell" / "target" / "debug" / "quillaven-desktop";
  test::write_file(exe, "");
  const auto result = install_launch_agent(at(exe, root.path / "no-such" / "Quillaven.app"));
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, StartsWith(kRefusalStart));
  // The refusal is a full sentence ending in a period.
  EXPECT_EQ(result->back(), '.');
  EXPECT_FALSE(fs::exists(home / "Library"));
  EXPECT_TRUE(tools.calls("launchctl").empty());
}

// Rules for which program goes into ProgramArguments. An executable inside a bundle, even one
// below Contents/Resources, yields that bundle's program. A loose executable is used as it is,
// unless a fallback bundle exists. Under a target folder, only a fallback bundle avoids refusal.
TEST_F(InstallFixture, ChoosesTheHelperProgram) {
  tools.add_recorder("launchctl");
  const fs::path bundle = root.path / "Quillaven.app";
  const fs::path bundle_program = test::make_fake_bundle(bundle);
  const fs::path loose = root.path / "bin" / "quillaven-desktop";
  const fs::path under_target = root.path / "target" / "release" / "quillaven-desktop";
  const fs::path empty_bundle = root.path / "Empty.app";
  fs::create_directories(empty_bundle / "Contents" / "MacOS");
  const struct {
    const char* name;
    fs::path exe;
    fs::path fallback;
    // An empty program means the case must be refused.
    fs::path program;  // empty: refused
  } cases[] = {
      {"inside the bundle", bundle_program, "", bundle_program},
      {"below Contents/Resources", bundle / "Contents" / "Resources" / "bin" / "tool", "", bundle_program},
      {"loose executable, no bundle", loose, root.path / "missing.app", loose},
      {"loose executable, fallback bundle", loose, bundle, bundle_program},
      {"under target, fallback bundle", under_target, bundle, bundle_program},
      {"under target, no bundle", under_target, "", ""},
      {"bundle without the program", empty_bundle / "Contents" / "MacOS" / "x", "", empty_bundle / "Contents" / "MacOS" / "x"},
      {"word target only inside a name", root.path / "targets" / "my-target" / "x", "", root.path / "targets" / "my-target" / "x"},
  };
  for (const auto& c : cases) {
    // Removing Library makes every case a first installation.
    fs::remove_all(home / "Library");
    const auto result = install_launch_agent(at(c.exe, c.fallback));
    if (c.program.empty()) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_THAT(*result, StartsWith(kRefusalStart)) << c.name;
      continue;
    }
    ASSERT_EQ(result, std::nullopt) << c.name;
    // Looks for the program line inside ProgramArguments, with its exact indentation.
    EXPECT_THAT(test::read_text(plist()), ::testing::HasSubstr("    <string>" + c.program.string() + "</string>\n"))
        << c.name;
  }
}

TEST_F(InstallFixture, UnknownExecutablePathGivesTheSystemText) {
  tools.add_recorder("launchctl");
  // The executable could not be determined; its error text is carried along in the location.
  const ProgramLocation nowhere{std::nullopt, "No such file or directory", root.path / "missing.app"};
  // That error text is returned unchanged, and nothing is written.
  EXPECT_EQ(install_launch_agent(nowhere), "No such file or directory");
  EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST_F(InstallFixture, LaunchAgentsFolderThatCannotBeMadeGivesTheSystemText) {
  tools.add_recorder("launchctl");
  // A file where the Library folder belongs makes directory creation fail with the system's "Not a
  // directory".
  test::write_file(home / "Library", "a file where the folder should be");
  const auto result = install_launch_agent(at(test::make_fake_bundle(root.path / "Quillaven.app"), ""));
  EXPECT_EQ(result, "Not a directory");
  EXPECT_TRUE(tools.calls("launchctl").empty());
}

TEST_F(InstallFixture, UserIdThatCannotBeFoundStopsBeforeBootstrap) {
  tools.add_recorder("launchctl");
  // id prints only white space, so no user ID can be formed.
  tools.add_script("id", "printf ' \\n\\t \\n'\n");
  const auto result = install_launch_agent(at(test::make_fake_bundle(root.path / "Quillaven.app"), ""));
  EXPECT_EQ(result, "Could not get the current user ID.");
  // The list is already written when the domain lookup fails, but no launchctl call happens, not
  // even bootout.
  EXPECT_TRUE(fs::is_regular_file(plist()));
  EXPECT_TRUE(tools.calls("launchctl").empty());
}

// --- the domain and the kickstart ------------------------------------------

TEST(LaunchctlDomain, TrimsWhatIdPrintsAndIgnoresItsStatus) {
  // Trims white space, including U+00A0 (bytes C2 A0), from id's output. The exit status is
  // ignored and non-numeric text is kept. Output that is empty after trimming is an error, even
  // when id exits 0.
  const struct {
    const char* id_script;
    std::string domain;
    std::optional<std::string> error;
  } cases[] = {
      {"printf '501\\n'", "gui/501", std::nullopt},
      {"printf '\\t 0 \\r\\n'", "gui/0", std::nullopt},
      {"printf 'not-a-number\\n'; exit 1", "gui/not-a-number", std::nullopt},
      {"printf '\\302\\240 77\\n'", "gui/77", std::nullopt},  // no-break space is white space
      {"printf ' \\n\\t\\n'", "", "Could not get the current user ID."},
      {"exit 0", "", "Could not get the current user ID."},
      {"printf 'x' >&2; exit 1", "", "Could not get the current user ID."},
  };
  for (const auto& c : cases) {
    PathStandIns tools;
    tools.add_script("id", std::string(c.id_script) + "\n");
    const DomainResult r = launchctl_domain();
    EXPECT_EQ(r.domain, c.domain) << c.id_script;
    EXPECT_EQ(r.error, c.error) << c.id_script;
  }
}

TEST(LaunchctlDomain, IdThatCannotBeStartedGivesTheSystemText) {
  TempDir empty;
  const std::string old = std::getenv("PATH");
  // With no id anywhere on PATH, the error is the system's text, not the empty-ID message.
  setenv("PATH", empty.path.c_str(), 1);
  const DomainResult r = launchctl_domain();
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(r.error, "No such file or directory");
}

TEST(KickstartLaunchAgent, RestartsTheJobAndIgnoresTheOutcome) {
  // Whatever status launchctl returns, kickstart reports success; it only fails when the domain
  // cannot be found.
  for (const int code : {0, 113}) {
    PathStandIns tools;
    tools.add_script("id", "echo 501\n");
    tools.add_recorder("launchctl", code);
    EXPECT_EQ(kickstart_launch_agent(), std::nullopt);
    // The -k flag makes launchd restart the job if it is already running.
    EXPECT_THAT(tools.calls("launchctl"), ElementsAre("kickstart\t-k\tgui/501/com.quillaven.helper"));
  }
  PathStandIns tools;
  tools.add_script("id", "exit 0\n");
  tools.add_recorder("launchctl");
  // Without a user ID, launchctl is not called at all.
  EXPECT_EQ(kickstart_launch_agent(), "Could not get the current user ID.");
  EXPECT_TRUE(tools.calls("launchctl").empty());
}

// --- the helper's output files, with the project's launchctl stand-in ------

// launchd makes missing output files with its own mask (022), as the stand-in
// does; the helper's output names the user's apps and tasks.
TEST(HelperOutputFiles, ArePrivateAfterInstallAndKickstart) {
  TempHome home;
  TempDir root;
  test::ProjectStandIns standins;
  standins.owned.push_back(root.path);
  struct Umask {
    mode_t old = umask(022);
    ~Umask() { umask(old); }
  } mask;
  const fs::path program = test::make_fake_bundle(
      root.path / "Quillaven.app", "echo \"started $$\"\necho \"warning $$\" >&2\nwhile :; do sleep 1; done\n");
  const fs::path out = state_dir() / "helper.log", err = state_dir() / "helper.err.log";
  // Gives the permission bits of a regular file, or -1 when it is missing or not a regular file.
  // lstat means a symbolic link does not count.
  auto mode_of = [](const fs::path& path) -> int {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int>(st.st_mode & 07777);
  };
  // Waits up to ten seconds until each log holds the marker at least `times` times, one pair per
  // start of the helper.
  auto helper_wrote = [&](size_t times) {
    auto count = [](const std::string& text, const std::string& word) {
      size_t n = 0;
      // The search moves on by one character after each find, counting every occurrence.
      for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
      return n;
    };
    return test::wait_until([&] {
      return count(test::read_text(out), "started ") >= times && count(test::read_text(err), "warning ") >= times;
    }, std::chrono::seconds(10));
  };

  // A first installation: nothing there yet, not even the state folder.
  ASSERT_EQ(install_launch_agent(at(program, "")), std::nullopt);
  ASSERT_EQ(kickstart_launch_agent(), std::nullopt);
  ASSERT_TRUE(helper_wrote(1));
  EXPECT_EQ(mode_of(out), 0600);
  EXPECT_EQ(mode_of(err), 0600);
  struct stat folder {};
  ASSERT_EQ(lstat(state_dir().c_str(), &folder), 0);
  // The state folder is private to the owner as well.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  // Files that an earlier version left readable by everyone are tightened on
  // the next installation, and kept: launchd appends to them.
  const std::string before = test::read_text(err);
  // Widens both logs to 0644, as a file left from an earlier version might be.
  for (const fs::path& file : {out, err}) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
  }
  ASSERT_EQ(install_launch_agent(at(program, "")), std::nullopt);
  ASSERT_EQ(kickstart_launch_agent(), std::nullopt);
  EXPECT_EQ(mode_of(out), 0600);
  EXPECT_EQ(mode_of(err), 0600);
  ASSERT_TRUE(helper_wrote(2));
  // The error log still begins with what it held before, so the second installation kept the file
  // rather than replacing it.
  EXPECT_THAT(test::read_text(err), StartsWith(before));
}

// With the project's launchctl, made to refuse bootstraps for a while as
// launchd does when it still releases the label: the installation waits it
// out and the job runs.
TEST(InstallLaunchAgent, OutlastsLaunchdStillReleasingTheLabel) {
  TempHome home;
  TempDir root;
  test::ProjectStandIns standins;
  standins.owned.push_back(root.path);
  const fs::path program = test::make_fake_bundle(root.path / "Quillaven.app", "while :; do sleep 1; done\n");
  const fs::path failures = standins.state.path / "launchctl-bootstrap-failures";
  ASSERT_EQ(install_launch_agent(at(program, "")), std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return standins.job_pid("com.quillaven.helper") > 0; }, std::chrono::seconds(10)));

  // A changed list: booted out, then refused three times.
  test::write_file(launch_agent_file(), "changed");
  test::write_file(failures, "3\n");
  ASSERT_EQ(install_launch_agent(at(program, "")), std::nullopt);
  // "0" shows that all three refusals were used up before a bootstrap succeeded.
  EXPECT_EQ(test::read_text(failures), "0\n");
  EXPECT_TRUE(test::wait_until([&] { return standins.job_pid("com.quillaven.helper") > 0; }, std::chrono::seconds(10)));
  const auto values = test::parse_plist(launch_agent_file());
  ASSERT_TRUE(values);
  // The rewritten list again names the bundle's program.
  EXPECT_EQ(values->at("ProgramArguments"), (std::vector<std::string>{program.string(), "--quillaven-helper"}));
}

// --- the bundle lookup -----------------------------------------------------

TEST(ResolveAppBundlePath, FirstAncestorWithExactlyTheAppExtension) {
  TempDir root;
  const fs::path r = root.path;
  fs::create_directories(r / "Fallback.app");
  test::write_file(r / "file.app", "");
  // The nearest ancestor whose extension is exactly ".app" wins, lowercase only and after the last
  // dot. The executable's own name is never examined, and a hidden name ".app" has no extension.
  // Otherwise the fallback is used, but only when it exists as a folder.
  const struct {
    const char* name;
    fs::path exe;
    fs::path fallback;
    std::optional<fs::path> bundle;
  } cases[] = {
      {"in Contents/MacOS", r / "Quillaven.app/Contents/MacOS/quillaven-desktop", "", r / "Quillaven.app"},
      {"below Contents/Resources", r / "Quillaven.app/Contents/Resources/bin/tool", "", r / "Quillaven.app"},
      {"nearest of nested bundles", r / "Outer.app/Contents/Inner.app/Contents/MacOS/x", "",
       r / "Outer.app/Contents/Inner.app"},
      {"any name", r / "Other Name.app/Contents/MacOS/x", "", r / "Other Name.app"},
      {"capitals not recognised", r / "Quillaven.APP/Contents/MacOS/x", "", std::nullopt},
      {"capitals, fallback used", r / "Quillaven.APP/Contents/MacOS/x", r / "Fallback.app", r / "Fallback.app"},
      {"executable's own name not looked at", r / "bin/tool.app", "", std::nullopt},
      {"hidden name .app is no extension", r / ".app/Contents/MacOS/x", "", std::nullopt},
      {"suffix must follow the last dot", r / "Quillaven.app.bak/Contents/MacOS/x", "", std::nullopt},
      {"no bundle, fallback folder", r / "bin/tool", r / "Fallback.app", r / "Fallback.app"},
      {"no bundle, fallback missing", r / "bin/tool", r / "Missing.app", std::nullopt},
      {"no bundle, fallback is a file", r / "bin/tool", r / "file.app", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_app_bundle_path(at(c.exe, c.fallback)), c.bundle) << c.name;
  // An unknown executable still falls back to an existing bundle folder.
  EXPECT_EQ(resolve_app_bundle_path({std::nullopt, "gone", r / "Fallback.app"}), r / "Fallback.app");
  // With no executable and no fallback, there is no bundle.
  EXPECT_EQ(resolve_app_bundle_path({std::nullopt, "gone", ""}), std::nullopt);
}

TEST(RunningProgramLocation, IsThisProcessAndTheBuildsBundle) {
  const ProgramLocation where = running_program_location();
  ASSERT_TRUE(where.executable);
  // The executable is resolved through links, matching the kernel's own link for this process.
  EXPECT_EQ(*where.executable, fs::canonical("/proc/self/exe"));
  // real_path leaves an already resolved path unchanged.
  EXPECT_EQ(real_path(*where.executable), *where.executable);
  // The fallback bundle is the one the build defines.
  EXPECT_EQ(where.fallback_bundle, fs::path(QUILLAVEN_BUNDLE_DIR));
}

// --- the protection thread -------------------------------------------------

TEST(EnsureQuitProtectionAsync, InstallsThenKickstartsInTheBackground) {
  TempHome home;
  PathStandIns tools;
  tools.add_script("id", "echo 501\n");
  tools.add_recorder("launchctl");
  // True means the work was handed to a background thread, so the calls are awaited below instead
  // of checked at once.
  ASSERT_TRUE(ensure_quit_protection_async());
  // Waits for all three calls: installation, then kickstart.
  ASSERT_TRUE(test::wait_until([&] { return tools.calls("launchctl").size() >= 3; }, std::chrono::seconds(10)));
  EXPECT_THAT(tools.calls("launchctl"),
              ElementsAre("bootout\tgui/501/com.quillaven.helper",
                          "bootstrap\tgui/501\t" + launch_agent_file().string(),
                          "kickstart\t-k\tgui/501/com.quillaven.helper"));
  // The list it wrote runs the program in helper mode.
  EXPECT_THAT(test::read_text(launch_agent_file()), ::testing::HasSubstr("<string>--quillaven-helper</string>"));
}

}  // namespace
}  // namespace quillaven
