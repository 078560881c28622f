// The run-mode choice on the real binary: only the exact helper flag, wherever it
// stands, starts the helper loop. The helper is recognised by what only it does:
// with a live protected session and nothing listening on the bridge port, it
// runs `open` with the application bundle.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/agent_mode.h"
#include "core/store.h"
#include "support/testkit.h"

namespace quillaven {
namespace {

using namespace std::chrono_literals;

void save_live_deadlock_session() {
  AgentState state;
  state.activeSession = FocusSession{"s1", {}, "Deep work", {}, "deadlock", {}, 1, now_ms() + 600'000};
  save_state(state);
}

struct ModeCase {
  const char* name;
  std::vector<std::string> extra_args;
  bool helper;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class RunMode : public testing::TestWithParam<ModeCase> {};

TEST_P(RunMode, OnlyTheExactFlagStartsTheHelper) {
  const ModeCase& c = GetParam();
  test::TempHome home;
  test::PathStandIns tools;
  tools.add_recorder("open");
  tools.add_recorder("launchctl");
  save_live_deadlock_session();

  std::vector<std::string> argv{test::program_path().string()};
  argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
  // No display: the windowed mode gets no window, which is fine here.
  test::Background program(argv, {{"HOME", home.path().string()}, {"PATH", getenv("PATH")}, {"DISPLAY", ""}},
                           home.path() / "out.log", home.path() / "err.log");
  ASSERT_GT(program.pid, 0);

  const bool opened = test::wait_until([&] { return !tools.calls("open").empty(); }, c.helper ? 5s : 2500ms);
  EXPECT_EQ(opened, c.helper);
  if (c.helper) {
    EXPECT_EQ(tools.calls("open")[0], (test::program_path().parent_path().parent_path().parent_path()).string());
    EXPECT_TRUE(program.running()) << "the helper loop runs until it is killed";
    // The helper stays for the whole login: it must not carry the window's
    // toolkit and web engine in its memory (seen where /proc shows the maps).
    const std::string maps = test::read_text("/proc/" + std::to_string(program.pid) + "/maps");
    for (const char* window_part : {"quillaven-window", "libwx_", "libwebkit2gtk", "libgtk-3"})
      EXPECT_EQ(maps.find(window_part), std::string::npos) << window_part << " is mapped in the helper";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Args, RunMode,
    testing::Values(ModeCase{"flag_after_other_argument", {"--verbose", "--quillaven-helper"}, true},
                    ModeCase{"flag_alone", {"--quillaven-helper"}, true},
                    ModeCase{"other_case", {"--Quillaven-Helper"}, false},
                    ModeCase{"with_value", {"--quillaven-helper=1"}, false},
                    ModeCase{"no_arguments", {}, false}),
    [](const auto& info) { return info.param.name; });

TEST(HelperLoop, UnprotectedTurnsDoNothing) {
  test::TempHome home;
  test::PathStandIns tools;
  tools.add_recorder("open");
  tools.add_recorder("ps");
  AgentState state;
  // A live session without a force level is "debug": no probe, no relaunch, no scan.
  state.activeSession = FocusSession{"s1", {}, "Deep work", {}, std::nullopt, {}, 1, now_ms() + 600'000};
  state.appRules.push_back(AppRule{{}, "Slack", {}, {}});
  save_state(state);
  const std::string before = test::read_text(state_file());

  test::Background helper({test::program_path().string(), "--quillaven-helper"},
                          {{"HOME", home.path().string()}, {"PATH", getenv("PATH")}});
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(helper.running());
  EXPECT_TRUE(tools.calls("open").empty());
  EXPECT_TRUE(tools.calls("ps").empty());
  EXPECT_EQ(test::read_text(state_file()), before);
}

}  // namespace
}  // namespace quillaven
