// Apps known by who they are: the identifiers of the bundles that hold a
// process's executable (as the system reports it) match a rule's bundleIds,
// and the login session's own processes are spared whatever a rule names.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/records.h"
#include "core/store.h"
#include "enforce/app_identity.h"
#include "enforce/essential_processes.h"
#include "enforce/scanner.h"
#include "scan_fixture.h"
#include "sys/process_table.h"

namespace quillaven {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::info_plist_xml;
using test::live_session;
using test::make_bundle;
using test::snapshot;
using test::state_with;

// An Info.plist written directly into a bundle made without one, so the XML form is read with the
// identifier com.example.xml.
constexpr const char* kXmlInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.example.xml</string></dict></plist>\n";

TEST(AppIdentity, ReadsTheBundleIdentifierOfAnInfoPlist) {
  test::TempDir dir;
  // Each case builds its bundle only when the loop calls it, after SCOPED_TRACE, and gives the
  // identifier expected or nullopt.
  struct Case {
    std::string what;
    std::function<fs::path()> bundle;
    std::optional<std::string> identifier;
  };
  const std::vector<Case> cases = {
      {"binary", [&] { return make_bundle(dir.path, "Binary", info_plist_xml("com.example.binary")); },
       "com.example.binary"},
      {"XML", [&] {
         const fs::path b = make_bundle(dir.path, "Xml", std::nullopt);
         test::write_file(b / "Contents" / "Info.plist", kXmlInfo);
         return b;
       },
       "com.example.xml"},
      {"missing", [&] { return make_bundle(dir.path, "Missing", std::nullopt); }, std::nullopt},
      {"corrupt", [&] {
         const fs::path b = make_bundle(dir.path, "Corrupt", std::nullopt);
         // Content that is no valid property list must give nullopt rather than fail the call.
         test::write_file(b / "Contents" / "Info.plist", "bplist00\x01\x02 not a property list");
         return b;
       },
       std::nullopt},
      {"no identifier", [&] {
         return make_bundle(dir.path, "NoKey",
                            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key>"
                            "<string>x</string></dict></plist>");
       },
       std::nullopt},
      {"identifier not a text", [&] {
         return make_bundle(dir.path, "NotText",
                            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                            "<integer>7</integer></dict></plist>");
       },
       std::nullopt},
      {"a folder in the file's place", [&] {
         const fs::path b = make_bundle(dir.path, "Folder", std::nullopt);
         // A folder where the file should be must also give nullopt.
         fs::create_directory(b / "Contents" / "Info.plist");
         return b;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bundle = c.bundle();
    EXPECT_EQ(bundle_identifier(bundle), c.identifier);
    // Read twice so whatever is kept from the first read gives the same answer, nullopt included.
    EXPECT_EQ(bundle_identifier(bundle), c.identifier) << "read again";
  }
}

// What was read is kept while the file is unchanged, and read anew once it changes.
TEST(AppIdentity, ReadsAChangedInfoPlistAgain) {
  test::TempDir dir;
  const fs::path bundle = make_bundle(dir.path, "Changing", info_plist_xml("com.example.before"));
  EXPECT_EQ(bundle_identifier(bundle), "com.example.before");
  // A second bundle in another folder only supplies a file with the new identifier; the rename
  // swaps it in under the same path.
  const fs::path replaced = make_bundle(dir.path / "next", "Changing", info_plist_xml("com.example.after"));
  fs::rename(replaced / "Contents" / "Info.plist", bundle / "Contents" / "Info.plist");
  EXPECT_EQ(bundle_identifier(bundle), "com.example.after");
  // Once the file is gone the answer is nullopt, not the identifier read last.
  fs::remove(bundle / "Contents" / "Info.plist");
  EXPECT_EQ(bundle_identifier(bundle), std::nullopt);
}

TEST(AppIdentity, EveryEnclosingBundleCountsInnermostFirst) {
  test::TempDir dir;
  const fs::path outer = make_bundle(dir.path, "Outer", info_plist_xml("com.example.outer"));
  const fs::path inner = make_bundle(outer / "Contents" / "Frameworks", "Outer Helper",
                                     info_plist_xml("com.example.outer.helper"));
  // A bundle without Info.plist inside the helper's Contents: it adds no identifier, yet the
  // bundles above it still count.
  const fs::path plain = make_bundle(inner / "Contents", "NoInfo", std::nullopt);
  // The executable x is never created; the bundles are found from the folders above it, innermost
  // first.
  const std::string exe = (plain / "Contents" / "MacOS" / "x").string();
  EXPECT_EQ(enclosing_bundle_identifiers(exe),
            (std::vector<std::string>{"com.example.outer.helper", "com.example.outer"}));
  // A path naming the bundle itself gives nothing: only folders above the executable count.
  EXPECT_TRUE(enclosing_bundle_identifiers((dir.path / "Outer.app").string()).empty())
      << "the executable itself is no folder";
  EXPECT_TRUE(enclosing_bundle_identifiers("/usr/bin/sleep").empty());

  // Matching ignores case and returns the identifier as spelled in the first list, here
  // COM.example.OUTER.
  EXPECT_EQ(matching_identifier({"com.Other", "COM.example.OUTER"}, {"com.example.outer"}), "COM.example.OUTER");
  // Whole identifiers are compared, so a prefix of the rule's identifier is no match.
  EXPECT_EQ(matching_identifier({"com.example.out"}, {"com.example.outer"}), std::nullopt);
  EXPECT_EQ(matching_identifier({}, {"com.example.outer"}), std::nullopt);
}

// Real processes in fixture bundles under the test's HOME, one pass of a
// deadlock session with a rule that names none of them: only its bundle
// identifier can match.
TEST(ScanIdentity, ProcessesOfTheRulesBundleAreClosedAndNoOthers) {
  // A fresh home keeps the bundles and the event log this test reads apart from other tests.
  test::TempHome home;
  const fs::path apps = home.path() / "Applications";
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string id = "com.example." + test::unique_name("qvlike");
  AppRule rule = test::rule(test::unique_name("QvLike"));
  // The matching identifier is given in capitals after one that matches nothing, so the match must
  // ignore case and find it at index 1, which the events record (see rawValue below).
  rule.bundleIds = {"com.example.none", "COM.EXAMPLE." + id.substr(std::string("com.example.").size())};

  // closed says whether the single pass must end the process.
  struct Case {
    std::string what;
    bool closed;
    std::vector<std::string> argv;
  };
  std::vector<Case> cases;
  // Each program sleeps 60 s, so any process still running after the pass was spared.
  const auto sleeping = [](const fs::path& program) { return std::vector<std::string>{program.string(), "60"}; };
  const auto program_in = [](const fs::path& bundle, const std::string& name) {
    // A copy of sleep under a random name in the bundle's MacOS folder, so no name in the rule can
    // match it.
    return test::copy_sleep(bundle / "Contents" / "MacOS", name);
  };

  const fs::path renamed = make_bundle(apps, "Renamed", info_plist_xml(id));
  cases.push_back({"renamed app", true, sleeping(program_in(renamed, test::unique_name("qv-any-")))});
  const fs::path helper =
      make_bundle(renamed / "Contents" / "Frameworks", "Renamed Helper", info_plist_xml(id + ".helper"));
  cases.push_back({"its nested helper", true, sleeping(program_in(helper, test::unique_name("qv-any-")))});
  const fs::path disguised = make_bundle(apps, "Disguised", info_plist_xml(id));
  // Closed although it has the first essential process's name: the bundle's identifier decides,
  // not that name.
  cases.push_back({"renamed like an essential process", true,
                   sleeping(program_in(disguised, std::string(essential_processes().front().name)))});
  const fs::path target = make_bundle(apps, "Target", info_plist_xml(id));
  const fs::path link_in = elsewhere / test::unique_name("qv-link-");
  // Started through a link outside the bundle, yet closed: the match goes by the file the process
  // runs, not by how it was started.
  fs::create_symlink(program_in(target, test::unique_name("qv-any-")), link_in);
  cases.push_back({"started through a link to the bundle's executable", true, sleeping(link_in)});

  cases.push_back({"another identifier", false,
                   sleeping(program_in(make_bundle(apps, "Other", info_plist_xml("com.example.other")),
                                       test::unique_name("qv-any-")))});
  cases.push_back({"no Info.plist", false,
                   sleeping(program_in(make_bundle(apps, "NoInfo", std::nullopt), test::unique_name("qv-any-")))});
  const fs::path corrupt = make_bundle(apps, "Corrupt", std::nullopt);
  test::write_file(corrupt / "Contents" / "Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdent");
  cases.push_back({"corrupt Info.plist", false, sleeping(program_in(corrupt, test::unique_name("qv-any-")))});
  // A program elsewhere whose command line claims the bundle's executable.
  const fs::path outside = test::copy_sleep(elsewhere, test::unique_name("qv-out-"));
  const std::string claimed = (renamed / "Contents" / "MacOS" / "claimed").string();
  cases.push_back({"command line claiming the bundle", false,
                   {"/bin/bash", "-c", "exec -a \"$0\" \"$1\" 60", claimed, outside.string()}});
  // The bundle's executable is a link to a program outside it.
  const fs::path linked = make_bundle(apps, "Linked", info_plist_xml(id));
  fs::create_symlink(test::copy_sleep(elsewhere, test::unique_name("qv-real-")),
                     linked / "Contents" / "MacOS" / test::unique_name("qv-any-"));
  // The MacOS folder holds only that link, so this adds one case.
  for (const auto& entry : fs::directory_iterator(linked / "Contents" / "MacOS"))
    cases.push_back({"bundle executable linking outside", false, sleeping(entry.path())});

  std::vector<test::Background> processes;
  // Processes start in case order, so processes[i] and pids[i] belong to cases[i].
  for (const Case& c : cases) processes.emplace_back(c.argv, std::map<std::string, std::string>{});
  // The claimant has run its exec before the pass looks.
  std::string name, command;
  // processes[7] is the claimant (the eighth case pushed); until its exec runs, the pass would see
  // bash's own command line instead.
  ASSERT_TRUE(test::wait_until([&] {
    return read_process_names(static_cast<std::uint32_t>(processes[7].pid), name, command) &&
           command.starts_with(claimed);
  }, 5s));

  // Pids are taken before the pass so events can be checked against them after the closed
  // processes are gone.
  std::vector<std::uint32_t> pids;
  for (const auto& p : processes) pids.push_back(static_cast<std::uint32_t>(p.pid));
  SharedAgent agent = make_shared_agent(state_with(live_session("s-id", "deadlock"), {rule}));
  scan_processes(agent);

  size_t closed = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].closed) {
      ++closed;
      // A closed process must exit within 5 s; wait_exit gives -1 if it does not.
      EXPECT_NE(processes[i].wait_exit(5s), -1) << "still running";
    } else {
      EXPECT_TRUE(processes[i].running());
    }
  }
  const AgentState s = snapshot(agent);
  // With four cases closed this is "matched-4".
  EXPECT_EQ(s.lastAction, "matched-" + std::to_string(closed));
  ASSERT_EQ(s.events.size(), closed);
  // Events are expected in the order the cases were started; e advances only over closed cases.
  for (size_t i = 0, e = 0; i < cases.size(); ++i) {
    if (!cases[i].closed) continue;
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(s.events[e].pid, pids[i]);
    EXPECT_EQ(s.events[e].targetName, rule.label);
    EXPECT_EQ(s.events[e].rawValue, rule.bundleIds[1]);
    EXPECT_EQ(s.events[e].action, "closed");
    ++e;
  }
  // The event log on disk gets one line per closed process.
  EXPECT_EQ(test::event_log_lines().size(), closed);
}

// A rule that names the session's own processes closes none of them (copies
// of sleep under their names here) and says so once per rule, not per pass.
TEST(ScanEssential, ProcessesTheSessionNeedsAreSparedAndReportedOnce) {
  test::TempHome home;
  test::TempDir dir;
  std::vector<AppRule> rules;
  std::vector<test::Background> processes;
  // One rule per essential process, named after it, and a copy of sleep running under each such
  // name.
  for (const EssentialProcess& e : essential_processes()) {
    rules.push_back(test::rule(std::string(e.name)));
    processes.emplace_back(std::vector<std::string>{test::copy_sleep(dir.path, std::string(e.name)).string(), "60"},
                           std::map<std::string, std::string>{});
  }
  SharedAgent agent = make_shared_agent(state_with(live_session("s-essential", "deadlock"), rules));

  // Standard error is captured over two passes so each rule's message can be counted.
  testing::internal::CaptureStderr();
  scan_processes(agent);
  scan_processes(agent);
  const std::string said = testing::internal::GetCapturedStderr();

  for (size_t i = 0; i < processes.size(); ++i) {
    SCOPED_TRACE(rules[i].label);
    EXPECT_TRUE(processes[i].running());
    // The pid follows this prefix, so only the prefix is searched; one hit over two passes means
    // once per rule, not per pass.
    const std::string line = "the rule \"" + rules[i].label + "\" names " + rules[i].label + " (pid ";
    size_t count = 0;
    // Searching again from one past the last hit counts each occurrence.
    for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << said;
  }
  EXPECT_NE(said.find("spared, not closed"), std::string::npos);
  const AgentState s = snapshot(agent);
  // Nothing was closed, so the pass ends as "active-clear" with no events and no log lines.
  EXPECT_EQ(s.lastAction, "active-clear");
  EXPECT_TRUE(s.events.empty());
  EXPECT_EQ(test::event_log_lines().size(), 0u);

  // A new session says it again.
  with_state(agent, [](AgentState& st) {
    // Saving a new session id makes the next pass report the spared processes again; only the
    // first rule's message is checked.
    st.activeSession->id = "s-next";
    save_session_change(st);
  });
  testing::internal::CaptureStderr();
  scan_processes(agent);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the rule \"" + rules[0].label + "\""), std::string::npos);
}

}  // namespace
}  // namespace quillaven
