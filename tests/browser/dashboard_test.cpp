// The dashboard opener runs the real `open` lookup on PATH; here `open` is a
// recording stand-in, so nothing reaches a real browser.
#include <gtest/gtest.h>

#include <cerrno>

#include "browser/dashboard.h"
#include "browser/extension_discovery.h"
#include "browser_fixtures.h"
#include "sys/process.h"

namespace quillaven {
namespace {

using test::chrome_dir;
using test::ext_id;
using test::PathStandIns;
using test::preferences;
using test::ScopedEnv;
using test::store_entry;
using test::TempHome;
using test::write_file;

// Exact message expected whenever the store install page is opened: both when no profile holds the
// extension and on every prepare_extension_install call.
const std::string kNotDetected =
    "Chrome extension not detected. Opened the Chrome Web Store install page. Click Dashboard again after installing.";
// Exact message expected once the dashboard page has been handed to `open`, including when that
// took the plain `open` fallback.
const std::string kOpened = "Opened the Chrome extension Dashboard. Website blocking runs from there.";

std::string chrome_call(const std::string& url) { return "-a\tGoogle Chrome\t" + url; }

// Writes a Default profile Preferences file under the temporary home's Chrome folder, whose
// extension settings hold one store entry named Quillaven under the given id.
void install_extension(const TempHome& home, const std::string& id) {
  write_file(chrome_dir(home.path()) / "Default" / "Preferences", preferences({{id, store_entry("Quillaven")}}));
}

// The store address must use https and end with "/" followed by the store identifier, so it points
// at that identifier's page.
TEST(Dashboard, StorePageIsTheBuildSettingEndingWithTheStoreIdentifier) {
  EXPECT_TRUE(store_page_url().starts_with("https://"));
  EXPECT_TRUE(store_page_url().ends_with("/" + std::string(store_extension_id())));
}

TEST(Dashboard, InstalledExtensionGetsItsDashboardOpened) {
  TempHome home;
  PathStandIns path;
  path.add_recorder("open");
  const std::string id = ext_id('k');
  install_extension(home, id);

  const DashboardOpenOutcome outcome = open_dashboard();
  ASSERT_TRUE(outcome.result) << outcome.error;
  EXPECT_EQ(to_compact(*outcome.result),
            "{\"message\":\"" + kOpened + "\",\"needsInstall\":false,\"extensionPath\":null}");
  // Exactly one `open` call is expected, and it targets the found id's dashboard.html, not the
  // store page.
  EXPECT_EQ(path.calls("open"), std::vector<std::string>{chrome_call("chrome-extension://" + id + "/dashboard.html")});
}

TEST(Dashboard, MissingExtensionGetsTheStorePage) {
  TempHome home;
  PathStandIns path;
  path.add_recorder("open");

  const DashboardOpenOutcome outcome = open_dashboard();
  ASSERT_TRUE(outcome.result) << outcome.error;
  EXPECT_EQ(to_compact(*outcome.result),
            "{\"message\":\"" + kNotDetected + "\",\"needsInstall\":true,\"extensionPath\":null}");
  EXPECT_EQ(path.calls("open"), std::vector<std::string>{chrome_call(std::string(store_page_url()))});
}

TEST(Dashboard, PrepareInstallOpensTheStorePageWithoutLooking) {
  TempHome home;
  PathStandIns path;
  path.add_recorder("open");
  install_extension(home, ext_id('k'));

  // The extension is installed, yet the outcome is still "not detected" with needsInstall true,
  // which shows this path never reads the profiles.
  const DashboardOpenOutcome outcome = prepare_extension_install();
  ASSERT_TRUE(outcome.result) << outcome.error;
  EXPECT_EQ(outcome.result->message, kNotDetected);
  EXPECT_TRUE(outcome.result->needsInstall);
  EXPECT_EQ(outcome.result->extensionPath, std::nullopt);
  EXPECT_EQ(path.calls("open"), std::vector<std::string>{chrome_call(std::string(store_page_url()))});
}

// `open -a "Google Chrome"` failing (no Chrome) hands the address to plain `open`,
// whose own exit status does not matter.
TEST(Dashboard, FallsBackToPlainOpenWhenChromeCannotTakeIt) {
  struct Case {
    const char* what;
    std::string first_sh;  // how `open -a ...` ends, after recording its call
    std::string second_sh;
    bool fallback;
  };
  // Fallback is expected when the Chrome call exits nonzero or dies by a signal, and the third
  // case shows a failing plain `open` still counts as success.
  const std::vector<Case> cases = {
      {"Chrome opens it", "exit 0\n", "exit 0\n", false},
      {"no Chrome", "exit 1\n", "exit 0\n", true},
      {"no Chrome, plain open fails too", "exit 1\n", "exit 3\n", true},
      {"open killed by a signal", "kill -9 $$\n", "exit 0\n", true},
  };
  for (const auto& c : cases) {
    TempHome home;
    PathStandIns path;
    // The script runs first_sh for the `-a` call and second_sh for any other call, so each case's
    // exit statuses reach the opener.
    path.add_recorder("open", 0, "if [ \"$1\" = -a ]; then\n" + c.first_sh + "fi\n" + c.second_sh);
    const std::string id = ext_id('k');
    install_extension(home, id);
    const std::string url = "chrome-extension://" + id + "/dashboard.html";

    const DashboardOpenOutcome outcome = open_dashboard();
    ASSERT_TRUE(outcome.result) << c.what << ": " << outcome.error;
    EXPECT_EQ(outcome.result->message, kOpened) << c.what;
    EXPECT_FALSE(outcome.result->needsInstall) << c.what;
    EXPECT_EQ(outcome.result->extensionPath, std::nullopt) << c.what;
    std::vector<std::string> expected{chrome_call(url)};
    // The fallback call is recorded as the bare URL, with no `-a` arguments.
    if (c.fallback) expected.push_back(url);
    EXPECT_EQ(path.calls("open"), expected) << c.what;
  }
}

TEST(Dashboard, OpenThatCannotBeStartedIsTheError) {
  TempHome home;
  PathStandIns path;  // an empty folder, and nothing else, on PATH
  const ScopedEnv only_stand_ins("PATH", path.dir.path.string());
  const std::string no_such_file = system_error_text(ENOENT);

  // The first pass covers the store-page route and the second, after installing, covers the
  // dashboard route; both must report the same start error.
  for (const bool installed : {false, true}) {
    if (installed) install_extension(home, ext_id('k'));
    const DashboardOpenOutcome outcome = open_dashboard();
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error, no_such_file);
  }
  const DashboardOpenOutcome install = prepare_extension_install();
  EXPECT_FALSE(install.result);
  EXPECT_EQ(install.error, no_such_file);
  EXPECT_EQ(open_in_chrome("https://example.com/"), no_such_file);
}

TEST(Dashboard, SecondOpenThatCannotBeStartedIsTheError) {
  TempHome home;
  PathStandIns path;
  const ScopedEnv only_stand_ins("PATH", path.dir.path.string());
  // The first run removes itself, so the fallback finds no `open`.
  path.add_recorder("open", 1, "/bin/rm \"$0\"\n");
  // Only the first, `-a`, call is recorded; the error reported comes from the fallback failing to
  // start.
  EXPECT_EQ(open_in_chrome("https://example.com/"), system_error_text(ENOENT));
  EXPECT_EQ(path.calls("open"), std::vector<std::string>{chrome_call("https://example.com/")});
}

}  // namespace
}  // namespace quillaven
