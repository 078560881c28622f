// The real windowed program on a private X server: the window, the embedded
// page, the page's command bridge and the close hook.
//
// Page checks use the window's test hook: QUILLAVEN_TEST_SCRIPT holds the body
// of an async JavaScript function that the window runs after every page load;
// the program prints its outcome on standard output as one line
//   QUILLAVEN_TEST_REPORT {"ok":true,"value":...,"url":"..."}
// Only the window of dev/Quillaven.app, which development and test builds lay
// out beside the application bundle, honours it; the application's does not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_mode.h"
#include "core/records.h"
#include "core/store.h"
#include "display.h"
#include "shell/commands.h"
#include "shell/page_assets.h"
#include "support/testkit.h"
#include "sys/process.h"

namespace quillaven::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";

FocusSession session_with(std::optional<std::string> force_level, TimeMs ends_in_ms = 3'600'000) {
  FocusSession s;
  s.id = "session-window-1";
  s.sceneName = "Deep \"work\" \\ ✓ <b>";
  s.task = "Write the report";
  s.forceLevel = std::move(force_level);
  s.startAt = now_ms() - 60'000;
  s.endAt = now_ms() + ends_in_ms;
  return s;
}

// The program whose window honours the test hooks (QUILLAVEN_TEST_SCRIPT,
// QUILLAVEN_DEV_URL); nullopt when the build made no dev/Quillaven.app.
std::optional<fs::path> hooked_program() {
#ifdef QUILLAVEN_DEV_EXECUTABLE
  return fs::path(QUILLAVEN_DEV_EXECUTABLE);
#else
  return std::nullopt;
#endif
}
constexpr const char* kNoHookedProgram =
    "this build has no dev/Quillaven.app, whose window runs test scripts (-DQUILLAVEN_DEV_HOOKS=ON)";

// The windowed program under a throw-away HOME, with recording launchctl and
// open, on its own X server. With a test script it is the hooked program.
struct WindowedAgent {
  TempHome home;
  PathStandIns tools;
  VirtualDisplay display;
  TempDir out;
  std::map<std::string, std::string> env;  // for the program, on top of this process's
  fs::path program;
  Background app;

  explicit WindowedAgent(std::optional<FocusSession> session, const std::string& test_script = "",
                         const std::function<void(WindowedAgent&)>& prepare = {}) {
    tools.add_recorder("launchctl");
    tools.add_recorder("open");
    program = test_script.empty() ? program_path() : hooked_program().value_or(program_path());
    if (prepare) prepare(*this);
    if (session) {
      AgentState state;
      state.activeSession = std::move(session);
      state.enforce = should_enforce_apps(state.activeSession);
      state.lastAction = "session-synced";
      save_state(state);
    }
    if (!display.ok()) return;
    env["DISPLAY"] = display.name;
    env["HOME"] = home.path().string();
    env["PATH"] = std::getenv("PATH");
    if (!test_script.empty()) env["QUILLAVEN_TEST_SCRIPT"] = test_script;
    app = Background({program.string()}, env, out.path / "stdout.log", out.path / "stderr.log");
  }

  std::optional<WindowFacts> wait_for_window(std::chrono::milliseconds timeout = 30s) {
    std::optional<WindowFacts> found;
    wait_until([&] { return (found = find_window(display.name, "Quillaven")).has_value() || !app.running(); },
               timeout);
    return found;
  }

  // The n-th report of the test hook (0 = after the first page load).
  std::optional<json> wait_for_report(std::size_t n = 0, std::chrono::milliseconds timeout = 40s) {
    std::optional<json> report;
    wait_until(
        [&] {
          std::size_t seen = 0;
          std::istringstream lines(read_text(out.path / "stdout.log"));
          for (std::string line; std::getline(lines, line);) {
            const std::string tag = "QUILLAVEN_TEST_REPORT ";
            if (line.rfind(tag, 0) != 0) continue;
            if (seen++ == n) {
              report = json::parse(line.substr(tag.size()));
              return true;
            }
          }
          return !app.running();
        },
        timeout);
    return report;
  }

  std::string diagnostics() {
    return "display " + display.name + "; stderr of the program:\n" + read_text(out.path / "stderr.log") +
           "\nstderr of Xvfb:\n" + read_text(display.log_dir.path / "xvfb.err");
  }
};

// One request to the agent's bridge, as the browser extension sends it; the
// whole answer, or empty when nothing accepted.
std::string bridge_request(const std::string& request_line, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(4517);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = request_line + "\r\nHost: 127.0.0.1:4517\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// Takes the window from the screen into tests/artifacts/NAME (the web view
// paints outside what a window grab sees). The first paint may trail the
// page's own rendering: taken again until it is more than a blank surface.
bool screenshot(const std::string& display, const WindowFacts& window, const std::string& name) {
  const fs::path artifacts = fs::path(QUILLAVEN_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(artifacts);
  const std::string area = std::to_string(window.width) + "x" + std::to_string(window.height) + "+" +
                           std::to_string(window.x) + "+" + std::to_string(window.y);
  const std::string file = (artifacts / name).string();
  return wait_until(
      [&] {
        if (!run_process({"import", "-display", display, "-window", "root", "-crop", area, "+repage", file})
                 .success()) {
          return false;
        }
        const auto colours = run_process({"identify", "-format", "%k", file}, {.capture_stdout = true});
        return colours.success() && std::atoi(colours.output.c_str()) > 16;
      },
      10s);
}

// True when the build embedded the real status page rather than the placeholder.
bool status_page_embedded() {
  const auto doc = serve_page_path("/index.html");
  return doc && doc->body.find("data-detail") != std::string::npos;
}

TEST(Window, OpensAtItsSizeWithTitleMinimumIconAndFocus) {
  WindowedAgent agent(std::nullopt);
  ASSERT_TRUE(agent.display.ok()) << "no X server could be started";
  const auto window = agent.wait_for_window();
  ASSERT_TRUE(window) << agent.diagnostics();

  EXPECT_EQ(window->title, "Quillaven");
  EXPECT_EQ(window->width, 780);
  EXPECT_EQ(window->height, 720);
  EXPECT_TRUE(window->has_min_size);
  EXPECT_EQ(window->min_width, 360);
  EXPECT_EQ(window->min_height, 520);
  // No maximum: GTK states one only as the largest size X can express.
  if (window->has_max_size) {
    EXPECT_GE(window->max_width, 32767);
    EXPECT_GE(window->max_height, 32767);
  }
  EXPECT_EQ(window->icon_width, 512);
  EXPECT_EQ(window->icon_height, 512);
  EXPECT_TRUE(wait_until([&] { return find_window(agent.display.name, "Quillaven")->focused; }, 5s))
      << "the window does not hold the input focus";
}

// Runs after every load: on the document it checks the page and loads an
// unknown path in a frame; the report carries what it saw.
constexpr const char* kPageScript = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (pred, ms) => {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (pred()) return true; await sleep(50); }
  return false;
};
const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent : null; };
await until(() => text('[data-dashboard-feedback]') !== 'Checking browser extension status...', 10000);
await until(() => text('[data-day-title]'), 5000);
const unknown = await new Promise((resolve) => {
  const frame = document.createElement('iframe');
  frame.onload = () => resolve({ href: frame.contentWindow.location.href, title: frame.contentDocument.title,
                                 hasTitleHook: !!frame.contentDocument.querySelector('[data-title]') });
  frame.style.display = 'none';
  frame.src = '/no/such/page.txt?x=1';
  document.body.appendChild(frame);
});
return {
  title: document.title,
  scripts: [...document.querySelectorAll('script[src]')].map((s) => s.src),
  styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((s) => s.href),
  background: getComputedStyle(document.body).backgroundColor,
  detail: text('[data-detail]'),
  feedback: text('[data-dashboard-feedback]'),
  unknown,
};
)JS";

TEST(Window, ShowsTheEmbeddedPageWithScriptAndStyleAndAnswersUnknownPathsWithTheDocument) {
  if (!hooked_program()) GTEST_SKIP() << kNoHookedProgram;
  if (!status_page_embedded()) GTEST_SKIP() << "the build embedded the placeholder page (dist/ was not built)";
  WindowedAgent agent(std::nullopt, kPageScript);
  ASSERT_TRUE(agent.display.ok());
  const auto report = agent.wait_for_report();
  ASSERT_TRUE(report) << agent.diagnostics();
  ASSERT_EQ((*report)["ok"], true) << report->dump();
  const json& page = (*report)["value"];

  EXPECT_EQ((*report)["url"], "app://localhost/index.html");
  EXPECT_EQ(page["title"], "Quillaven");
  ASSERT_EQ(page["scripts"].size(), 1u) << page.dump();
  EXPECT_EQ(page["scripts"][0].get<std::string>().rfind("app://localhost/assets/index-", 0), 0u) << page.dump();
  ASSERT_EQ(page["styles"].size(), 1u) << page.dump();
  EXPECT_EQ(page["styles"][0].get<std::string>().rfind("app://localhost/assets/index-", 0), 0u) << page.dump();
  // The style sheet applied, and the script ran and reached native code.
  EXPECT_EQ(page["background"], "rgb(246, 247, 243)");
  EXPECT_EQ(page["detail"], "Ready ✓");
  EXPECT_EQ(page["feedback"], "Browser extension not connected. Open the extension when you are ready.");
  // Any other path is answered with the document.
  EXPECT_EQ(page["unknown"]["href"], "app://localhost/no/such/page.txt?x=1");
  EXPECT_EQ(page["unknown"]["title"], "Quillaven");
  EXPECT_EQ(page["unknown"]["hasTitleHook"], true);

  // The rendered window, kept for people to look at.
  const auto window = agent.wait_for_window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(screenshot(agent.display.name, *window, "shell-window.png"));
}

// A live session with a month of blocks behind it, as a person sees it: the
// picture is kept in tests/artifacts/live-session.png.
constexpr const char* kLiveScript = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent : null; };
const end = Date.now() + 30000;
while ((text('[data-title]') !== 'Deep work' || !text('[data-calendar-year]')) && Date.now() < end) await sleep(50);
await sleep(300);  // one more frame for the calendar's paint
return {
  title: text('[data-title]'),
  detail: text('[data-detail]'),
  months: [...document.querySelectorAll('[data-month-grid] [data-month]')].map((b) => b.textContent.trim()),
  dayTitle: text('[data-day-title]'),
  dayRows: document.querySelectorAll('[data-day-events] li').length,
};
)JS";

// Waits for the zoom keys: the page's width in CSS pixels (780 at 100 %)
// shrinks as the view zooms in and comes back at Ctrl+0. Also reads the
// colour scheme it is shown in.
constexpr const char* kZoomScript = R"JS(
const wait = (ms) => new Promise((done) => setTimeout(done, ms));
const until = async (test) => { for (let i = 0; i < 1200 && !test(); i += 1) await wait(50); return test(); };
const dark = matchMedia('(prefers-color-scheme: dark)').matches;
const background = getComputedStyle(document.body).backgroundColor;
const zoomedIn = await until(() => innerWidth < 600);
const zoomed = innerWidth;
const reset = zoomedIn && (await until(() => innerWidth > 700));
return { zoomed, reset, width: innerWidth, dark, background };
)JS";

// Under a dark desktop theme the web view (and so the page) is dark from the
// start; Ctrl with + and 0 zoom the web view in and back.
TEST(Window, FollowsADarkDesktopAndAnswersTheZoomKeys) {
  if (!hooked_program()) GTEST_SKIP() << kNoHookedProgram;
  if (!status_page_embedded()) GTEST_SKIP() << "the build embedded the placeholder page (dist/ was not built)";
  WindowedAgent agent(std::nullopt, kZoomScript, [](WindowedAgent& a) { a.env["GTK_THEME"] = "Adwaita:dark"; });
  ASSERT_TRUE(agent.display.ok());
  const auto window = agent.wait_for_window();
  ASSERT_TRUE(window) << agent.diagnostics();
  // The keys go to the focused window; the script sees them once the page has
  // loaded, which a loaded machine may delay: the chord is typed again until it has.
  std::optional<json> report;
  for (int attempt = 0; attempt < 5 && !report; ++attempt) {
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(press_keys(agent.display.name, {"Control_L", "equal"})) << "no XTEST on the display";
      std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(press_keys(agent.display.name, {"Control_L", "0"}));
    report = agent.wait_for_report(0, 6s);
  }
  ASSERT_TRUE(report) << agent.diagnostics();
  const json& page = (*report)["value"];
  EXPECT_EQ(page["dark"], true) << report->dump();
  EXPECT_EQ(page["background"], "rgb(18, 23, 21)") << report->dump();
  EXPECT_LT(page["zoomed"].get<double>(), 600) << report->dump();
  EXPECT_EQ(page["reset"], true) << report->dump();
  EXPECT_EQ(page["width"], 780) << report->dump();
}

TEST(Window, ScreenshotOfALiveSessionWithItsBlockCalendar) {
  if (!hooked_program()) GTEST_SKIP() << kNoHookedProgram;
  if (!status_page_embedded()) GTEST_SKIP() << "the build embedded the placeholder page (dist/ was not built)";
  WindowedAgent agent(std::nullopt, kLiveScript, [](WindowedAgent&) {
    AgentState state;
    state.activeSession = session_with("debug", 5'025'000);
    state.activeSession->sceneName = "Deep work";
    state.activeSession->task = "Write the quarterly report";
    const TimeMs now = now_ms();
    const char* apps[] = {"Slack", "Discord", "Slack", "Steam", "Slack <b>&amp;"};
    // A block every seven hours over the last ten days, newest last.
    for (int i = 29; i >= 0; --i) {
      const TimeMs at = now - static_cast<TimeMs>(i) * 7 * 3'600'000;
      state.events.push_back(DistractionEvent{"event-" + std::to_string(at) + "-" + std::to_string(i),
                                              state.activeSession->id, "app", apps[i % 5], "x",
                                              static_cast<std::uint32_t>(100 + i), "detected",
                                              std::to_string(at)});
    }
    state.lastAction = "session-synced";
    save_state(state);
  });
  ASSERT_TRUE(agent.display.ok());
  const auto report = agent.wait_for_report();
  ASSERT_TRUE(report) << agent.diagnostics();
  const json& page = (*report)["value"];
  EXPECT_EQ(page["title"], "Deep work") << report->dump();
  EXPECT_TRUE(page["detail"].get<std::string>().ends_with(" remaining")) << report->dump();
  EXPECT_EQ(page["months"].size(), 12u) << report->dump();
  EXPECT_GE(page["dayRows"].get<int>(), 1) << report->dump();

  const auto window = agent.wait_for_window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(screenshot(agent.display.name, *window, "live-session.png"));
}

// Every command through window.__quillavenInvoke, in one page visit.
constexpr const char* kCommandsScript = R"JS(
const call = async (name) => {
  try { return { ok: true, value: await window.__quillavenInvoke(name) }; }
  catch (e) { return { ok: false, error: e }; }
};
const r = {};
// A slow command does not hold up a quick one behind it.
r.order = [];
const slow = call('open_dashboard').then(() => r.order.push('open_dashboard'));
await call('agent_status').then(() => r.order.push('agent_status'));
await slow;
r.status = await call('agent_status');
r.extension = await call('extension_status');
r.dashboard = await call('open_dashboard');
r.install = await call('prepare_extension_install');
r.abandon = await call('abandon_focus');
r.statusAfter = await call('agent_status');
r.abandonAgain = await call('abandon_focus');
r.unknown = await call('no_such_command');
r.statusLast = await call('agent_status');
return r;
)JS";

TEST(Window, PageBridgeAnswersEveryCommand) {
  if (!hooked_program()) GTEST_SKIP() << kNoHookedProgram;
  WindowedAgent agent(session_with("debug"), kCommandsScript, [](WindowedAgent& a) {
    write_file(a.home.path() / "Library/Application Support/Google/Chrome/Default/Preferences",
               json{{"extensions", {{"settings", {{kExtensionId, {{"manifest", {{"name", "Quillaven"}}}}}}}}}}.dump());
    // Chrome takes its time: the window must answer other calls meanwhile.
    a.tools.add_recorder("open", 0, "sleep 2\n");
  });
  ASSERT_TRUE(agent.display.ok());

  const auto report = agent.wait_for_report();
  ASSERT_TRUE(report) << agent.diagnostics();
  ASSERT_EQ((*report)["ok"], true) << report->dump();
  const json& r = (*report)["value"];

  // The session the agent started with, text intact through the bridge.
  ASSERT_EQ(r["status"]["ok"], true) << r.dump();
  EXPECT_EQ(r["status"]["value"]["session"]["sceneName"], "Deep \"work\" \\ ✓ <b>");
  EXPECT_EQ(r["status"]["value"]["agentMode"], "debug");
  EXPECT_EQ(r["status"]["value"]["canQuit"], true);

  EXPECT_EQ(r["extension"], (json{{"ok", true}, {"value", {{"installed", true}, {"extensionId", kExtensionId}}}}));
  EXPECT_EQ(r["dashboard"]["value"],
            (json{{"message", "Opened the Chrome extension Dashboard. Website blocking runs from there."},
                  {"needsInstall", false},
                  {"extensionPath", nullptr}}));
  EXPECT_EQ(r["install"]["value"]["needsInstall"], true);
  EXPECT_EQ(r["install"]["value"]["message"],
            "Chrome extension not detected. Opened the Chrome Web Store install page. Click Dashboard again after "
            "installing.");
  EXPECT_EQ(r["order"], (json{"agent_status", "open_dashboard"}));
  const auto opened = agent.tools.calls("open");
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[1], std::string("-a\tGoogle Chrome\tchrome-extension://") + kExtensionId + "/dashboard.html");
  EXPECT_EQ(opened[2].rfind("-a\tGoogle Chrome\thttps://", 0), 0u) << opened[2];

  EXPECT_EQ(r["abandon"], (json{{"ok", true}, {"value", {{"ok", true}, {"message", kAbandonedMessage}}}}));
  EXPECT_TRUE(r["statusAfter"]["value"]["session"].is_null()) << r["statusAfter"].dump();
  EXPECT_EQ(r["statusAfter"]["value"]["lastAction"], "session-abandoned");
  EXPECT_EQ(r["abandonAgain"]["value"]["message"], kNoSessionMessage);
  EXPECT_EQ(r["unknown"], (json{{"ok", false}, {"error", "unknown command: no_such_command"}}));
  // The unknown command changed nothing.
  EXPECT_EQ(r["statusLast"]["value"]["eventCount"], 1);

  // One abandon event, in the log and in the saved state.
  std::istringstream log(read_text(event_log_file()));
  std::vector<json> events;
  for (std::string line; std::getline(log, line);) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], "abandoned");
  EXPECT_EQ(events[0]["targetType"], "agent");
  EXPECT_EQ(events[0]["rawValue"], "debug");
  EXPECT_EQ(events[0]["sessionId"], "session-window-1");
  EXPECT_EQ(events[0]["pid"], agent.app.pid);
  const AgentState saved = parse_agent_state(read_text(state_file()));
  EXPECT_FALSE(saved.activeSession);
  EXPECT_FALSE(saved.enforce);
  EXPECT_EQ(saved.lastAction, "session-abandoned");
}

// The page shows what the extension pushes, through the same shared state.
constexpr const char* kPushedScript = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent : null; };
const end = Date.now() + 30000;
while (text('[data-title]') !== 'Pushed scene' && Date.now() < end) await sleep(50);
return {
  title: text('[data-title]'),
  detail: text('[data-detail]'),
  note: text('[data-session-note]'),
  abandonHidden: document.querySelector('[data-abandon]').hidden,
  status: await window.__quillavenInvoke('agent_status'),
};
)JS";

TEST(Window, PageShowsASessionPushedOverTheBridge) {
  if (!hooked_program()) GTEST_SKIP() << kNoHookedProgram;
  if (!status_page_embedded()) GTEST_SKIP() << "the build embedded the placeholder page (dist/ was not built)";
  ASSERT_TRUE(wait_until([] { return !port_open(4517); }, 60s)) << "port 4517 stays taken by another process";
  WindowedAgent agent(std::nullopt, kPushedScript);
  ASSERT_TRUE(agent.display.ok());
  ASSERT_TRUE(agent.wait_for_window()) << agent.diagnostics();
  ASSERT_TRUE(wait_until([&] { return listens_on_bridge_port(agent.app.pid); }, 10s))
      << "the program's bridge does not hold port 4517; " << agent.diagnostics();

  FocusSession pushed = session_with("deadlock");
  pushed.id = "session-pushed";
  pushed.sceneName = "Pushed scene";
  AgentPayload payload;
  payload.activeSession = pushed;
  payload.scene = SceneInfo{std::nullopt, "Pushed scene", 50, "deadlock", "Write the report"};
  const std::string answer = bridge_request("POST /session HTTP/1.1", to_compact(payload));
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

  const auto report = agent.wait_for_report();
  ASSERT_TRUE(report) << agent.diagnostics();
  const json& page = (*report)["value"];
  EXPECT_EQ(page["title"], "Pushed scene") << report->dump();
  const std::string detail = page["detail"];
  // An hour from the push, counted down in whole seconds.
  const bool just_pushed = detail == "1:00:00 remaining" ||
                           (detail.size() == 15 && detail.starts_with("59:") && detail.ends_with(" remaining"));
  EXPECT_TRUE(just_pushed) << detail;
  EXPECT_EQ(page["note"], "Task: Write the report");
  EXPECT_EQ(page["abandonHidden"], true);  // canQuit is false
  EXPECT_EQ(page["status"]["session"]["id"], "session-pushed");
  EXPECT_EQ(page["status"]["agentMode"], "strict");
}

struct CloseCase {
  const char* name;
  std::optional<std::string> force_level;  // nullopt: no session at all
  bool has_session;
  bool closes;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseRequest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseRequest, IsRefusedOnlyWhileQuitProtectionHolds) {
  const CloseCase& c = GetParam();
  // A protected session ends soon, so that the same window can be closed after it.
  constexpr TimeMs kProtectedFor = 12'000;
  std::optional<FocusSession> session;
  if (c.has_session) session = session_with(c.force_level, c.closes ? 3'600'000 : kProtectedFor);
  const TimeMs end_at = session ? session->endAt : 0;
  WindowedAgent agent(session);
  ASSERT_TRUE(agent.display.ok());
  const auto window = agent.wait_for_window();
  ASSERT_TRUE(window) << agent.diagnostics();

  ASSERT_TRUE(send_close_request(agent.display.name, window->id));
  if (c.closes) {
    const int status = agent.app.wait_exit(15s);
    ASSERT_NE(status, -1) << "the program did not exit; " << agent.diagnostics();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << agent.diagnostics();
    return;
  }

  ASSERT_LT(now_ms() + 3000, end_at) << "start-up took too long to test the refusal";
  EXPECT_FALSE(wait_until([&] { return !agent.app.running(); }, 1500ms)) << "the window closed";
  EXPECT_TRUE(window_exists(agent.display.name, window->id));
  EXPECT_TRUE(find_window(agent.display.name, "Quillaven").has_value()) << "the window is no longer shown";

  // Once the session has ended, the same request closes the window.
  wait_until([&] { return now_ms() > end_at; }, 20s);
  ASSERT_TRUE(send_close_request(agent.display.name, window->id));
  const int status = agent.app.wait_exit(15s);
  ASSERT_NE(status, -1) << "the program did not exit after the session ended; " << agent.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "; " << agent.diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Window, CloseRequest,
                         ::testing::Values(CloseCase{"deadlock", "deadlock", true, false},
                                           CloseCase{"debug", "debug", true, true},
                                           CloseCase{"no_session", std::nullopt, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A TCP port that nothing listens on just now.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

TEST(Window, DevelopmentAddressLoadsThePageAndOnlyThatOriginReachesTheCommands) {
  if (!hooked_program()) GTEST_SKIP() << kNoHookedProgram;
  TempDir site;
  write_file(site.path / "index.html", "<!doctype html><title>Served page</title><p>from the dev server</p>");
  const int port = free_port();
  ASSERT_NE(port, 0);
  Background server({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                     site.path.string()},
                    {}, site.path / "server.out", site.path / "server.err");
  ASSERT_TRUE(wait_until([&] { return port_open(port); }, 10s)) << "the test's page server did not start";

  // On the page's own origin the commands answer; the view then moves to
  // another origin (same server, other host name), where they are refused.
  constexpr const char* script = R"JS(
let answer;
try { answer = { status: await window.__quillavenInvoke('agent_status') }; }
catch (e) { answer = { refused: e }; }
if (location.hostname === '127.0.0.1') {
  setTimeout(() => { location.href = 'http://localhost:' + location.port + '/'; }, 100);
}
return { title: document.title, ...answer };
)JS";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  WindowedAgent agent(std::nullopt, script, [&](WindowedAgent& a) { a.env["QUILLAVEN_DEV_URL"] = url; });
  ASSERT_TRUE(agent.display.ok());
  const auto report = agent.wait_for_report(0);
  ASSERT_TRUE(report) << agent.diagnostics();
  EXPECT_EQ((*report)["url"], url);
  EXPECT_EQ((*report)["value"]["title"], "Served page");
  EXPECT_EQ((*report)["value"]["status"]["agentMode"], "idle") << report->dump();

  const auto elsewhere = agent.wait_for_report(1);
  ASSERT_TRUE(elsewhere) << agent.diagnostics();
  EXPECT_EQ((*elsewhere)["url"], "http://localhost:" + std::to_string(port) + "/");
  EXPECT_EQ((*elsewhere)["value"]["refused"], "native commands are not available to this page") << elsewhere->dump();
}

// The application bundle's window honours neither hook: it shows its embedded
// page whatever QUILLAVEN_DEV_URL names (here an address where nothing
// answers), and runs no QUILLAVEN_TEST_SCRIPT. That its page runs shows in the
// page's once-a-second extension lookups, each of which lists the Chrome folder
// (the preference file itself is read once while it stays the same).
TEST(Window, TheApplicationIgnoresTheTestHooks) {
  if (!status_page_embedded()) GTEST_SKIP() << "the build embedded the placeholder page (dist/ was not built)";
  const int port = free_port();
  ASSERT_NE(port, 0);
  fs::path prefs;
  WindowedAgent agent(std::nullopt, "return 'the test hook ran';", [&](WindowedAgent& a) {
    a.program = program_path();
    a.env["QUILLAVEN_DEV_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/";
    prefs = a.home.path() / "Library/Application Support/Google/Chrome/Default/Preferences";
    write_file(prefs, "{}");
  });
  ASSERT_TRUE(agent.display.ok());
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, prefs.parent_path().parent_path().c_str(), IN_OPEN | IN_ONLYDIR), 0);
  int opens = 0;
  wait_until(
      [&] {
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
          for (ssize_t at = 0; at < n; ++opens) {
            at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buf + at)->len);
          }
        }
        return opens >= 3 || !agent.app.running();
      },
      40s);
  close(watch);
  ASSERT_GE(opens, 3) << "the embedded page did not run; " << agent.diagnostics();
  EXPECT_EQ(read_text(agent.out.path / "stdout.log").find("QUILLAVEN_TEST_REPORT"), std::string::npos)
      << read_text(agent.out.path / "stdout.log");
}

// Another account holds the bridge port first: the window says so, since the
// extension's pushes would go to that program.
constexpr const char* kPortTakenScript = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const note = () => document.querySelector('[data-bridge-note]');
const end = Date.now() + 30000;
while (note().hidden && Date.now() < end) await sleep(50);
return { note: note().textContent, hidden: note().hidden, status: await window.__quillavenInvoke('agent_status') };
)JS";

#ifdef BRIDGE_TEST_SERVER
TEST(Window, SaysWhenAnotherUserHoldsTheBridgePort) {
  if (!status_page_embedded()) GTEST_SKIP() << "the build embedded the placeholder page (dist/ was not built)";
  if (!hooked_program()) GTEST_SKIP() << kNoHookedProgram;
  if (geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  ASSERT_TRUE(wait_until([] { return !port_open(4517); }, 60s)) << "port 4517 stays taken by another process";
  TempDir squatter_home;
  Background squatter({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BRIDGE_TEST_SERVER},
                      {{"HOME", squatter_home.path.string()}}, squatter_home.path / "out.log",
                      squatter_home.path / "err.log");
  ASSERT_TRUE(wait_until([&] { return listens_on_bridge_port(squatter.pid); }, 10s))
      << read_text(squatter_home.path / "err.log");
  WindowedAgent agent(std::nullopt, kPortTakenScript);
  ASSERT_TRUE(agent.display.ok());
  const auto report = agent.wait_for_report();
  ASSERT_TRUE(report) << agent.diagnostics();
  const json& page = (*report)["value"];
  EXPECT_EQ(page["hidden"], false) << report->dump();
  EXPECT_EQ(page["note"],
            "Port 4517 is taken by another program, so the browser extension cannot reach this agent. Quit that "
            "program, then reopen Quillaven.");
  EXPECT_EQ(page["status"]["bridge"], "port-taken");
  EXPECT_NE(read_text(agent.out.path / "stderr.log").find("[Quillaven] failed to bind 127.0.0.1:4517: "),
            std::string::npos);
}
#endif

TEST(Window, ClosesCleanlyWhileACommandIsStillRunning) {
  if (!hooked_program()) GTEST_SKIP() << kNoHookedProgram;
  WindowedAgent agent(std::nullopt, "window.__quillavenInvoke('open_dashboard'); return 'started';",
                      [](WindowedAgent& a) { a.tools.add_recorder("open", 0, "sleep 5\n"); });
  ASSERT_TRUE(agent.display.ok());
  const auto report = agent.wait_for_report();
  ASSERT_TRUE(report) << agent.diagnostics();
  const auto window = agent.wait_for_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_until([&] { return agent.tools.calls("open").size() == 1; }, 10s)) << "open was not started";

  const pid_t group = agent.app.pid;
  ASSERT_TRUE(send_close_request(agent.display.name, window->id));
  const int status = agent.app.wait_exit(15s);
  kill(-group, SIGKILL);  // the stand-in's sleep, left behind by the program
  ASSERT_NE(status, -1) << agent.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "; " << agent.diagnostics();
}

TEST(Window, WithoutADisplayStopsWithTheToolkitError) {
  TempHome home;
  PathStandIns tools;
  tools.add_recorder("launchctl");
  tools.add_recorder("open");
  TempDir out;
  Background app({program_path().string()}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, out.path / "stdout.log",
                 out.path / "stderr.log");
  const int status = app.wait_exit(20s);
  ASSERT_NE(status, -1) << "the program kept running without a display";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  const std::string err = read_text(out.path / "stderr.log");
  EXPECT_NE(err.find("error while running Quillaven: "), std::string::npos) << err;
}

}  // namespace
}  // namespace quillaven::test
