// The application: one window whose web view shows the embedded status page,
// a close hook that holds the window open while quit protection is active, and
// the start-up and its fatal stops.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <array>

#include <wx/accel.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/settings.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/webview.h>

#include "core/agent_mode.h"
#include "enforce/scanner.h"
#include "shell/gui.h"
#include "shell/page_assets.h"
#include "shell/window_module.h"

namespace quillaven {

namespace {

constexpr int kWidth = 780, kHeight = 720;
constexpr int kMinWidth = 360, kMinHeight = 520;

// The page's own background in each scheme (style.css), shown by the window
// and the web view before the page paints, so a dark desktop sees no white.
const wxColour kLightBackground(0xf6, 0xf7, 0xf3), kDarkBackground(0x12, 0x17, 0x15);

// The zoom steps of Ctrl (Cmd on macOS) + and -; Ctrl 0 goes back to 1.
constexpr std::array<float, 12> kZoomSteps = {0.5f, 0.67f, 0.8f, 0.9f, 1.0f, 1.1f, 1.25f, 1.5f, 1.75f, 2.0f, 2.5f, 3.0f};

float next_zoom(float current, int direction) {
  if (direction == 0) return 1.0f;
  if (direction > 0) {
    for (const float step : kZoomSteps) {
      if (step > current + 0.01f) return step;
    }
    return kZoomSteps.back();
  }
  for (auto it = kZoomSteps.rbegin(); it != kZoomSteps.rend(); ++it) {
    if (*it < current - 0.01f) return *it;
  }
  return kZoomSteps.front();
}

// Ctrl is Cmd on macOS (wxACCEL_CTRL). "+" comes as "=" without Shift on most layouts.
void bind_zoom_keys(wxFrame* frame, wxWebView* view) {
  std::array<wxAcceleratorEntry, 8> keys = {{
      {wxACCEL_CTRL, '=', wxID_ZOOM_IN},
      {wxACCEL_CTRL | wxACCEL_SHIFT, '=', wxID_ZOOM_IN},
      {wxACCEL_CTRL, '+', wxID_ZOOM_IN},
      {wxACCEL_CTRL, WXK_NUMPAD_ADD, wxID_ZOOM_IN},
      {wxACCEL_CTRL, '-', wxID_ZOOM_OUT},
      {wxACCEL_CTRL, WXK_NUMPAD_SUBTRACT, wxID_ZOOM_OUT},
      {wxACCEL_CTRL, '0', wxID_ZOOM_100},
      {wxACCEL_CTRL, WXK_NUMPAD0, wxID_ZOOM_100},
  }};
  frame->SetAcceleratorTable(wxAcceleratorTable(static_cast<int>(keys.size()), keys.data()));
  for (const auto& [id, direction] : {std::pair{wxID_ZOOM_IN, 1}, {wxID_ZOOM_OUT, -1}, {wxID_ZOOM_100, 0}}) {
    frame->Bind(
        wxEVT_MENU, [view, direction](wxCommandEvent&) { view->SetZoomFactor(next_zoom(view->GetZoomFactor(), direction)); },
        id);
  }
}

struct ShellApp : wxApp {
  // The command line has no meaning for the window; nothing is parsed or rejected.
  bool OnInit() override { return true; }
};

// Collects what the toolkit reports while it starts, for the stop message.
struct StartupLog : wxLog {
  std::string text;
  void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override {
    if (level > wxLOG_Warning) return;
    if (!text.empty()) text += "; ";
    text += message.utf8_string();
  }
};

[[noreturn]] void stop_running(const std::string& error) {
  std::fprintf(stderr, "error while running Quillaven: %s\n", error.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

// The development option: the page from the Vite server instead of the embedded files.
wxString page_url() {
#ifdef QUILLAVEN_DEV_HOOKS
  // Whatever this names becomes the origin trusted with the native commands,
  // so only the window built for development and tests honours it.
  if (const char* dev = std::getenv("QUILLAVEN_DEV_URL"); dev && *dev) return wxString::FromUTF8(dev);
#endif
#ifdef QUILLAVEN_DEV_SERVER_URL
  return QUILLAVEN_DEV_SERVER_URL;
#else
  return kPageUrl;
#endif
}

void on_close_request(const SharedAgent& agent, wxFrame* frame, wxCloseEvent& event) {
  const bool protect = with_state(agent, [](AgentState& s) { return is_quit_protected_active(s); });
  if (protect && event.CanVeto()) {
    // Refused silently: the window simply stays.
    event.Veto();
    return;
  }
  // The last window going ends the event loop, and with it the application.
  frame->Destroy();
}

// Creates the window; on failure returns the toolkit's error.
std::optional<std::string> open_main_window(const SharedAgent& agent, const std::string& icon) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, QUILLAVEN_PRODUCT_NAME, wxDefaultPosition, wxDefaultSize,
                            wxDEFAULT_FRAME_STYLE, "main");
  const wxColour background = wxSystemSettings::GetAppearance().IsDark() ? kDarkBackground : kLightBackground;
  frame->SetBackgroundColour(background);

  wxMemoryInputStream icon_stream(icon.data(), icon.size());
  const wxImage image(icon_stream, wxBITMAP_TYPE_PNG);
  if (!image.IsOk()) return "the embedded icon cannot be decoded";
  wxIcon window_icon;
  window_icon.CopyFromBitmap(wxBitmap(image));
  frame->SetIcon(window_icon);

  if (!wxWebView::IsBackendAvailable(wxWebViewBackendDefault)) return "no web view back end is available";
  wxWebView* view = wxWebView::New(wxWebViewBackendDefault);
  if (!view) return "the web view cannot be created";
  // The scheme must be known before the view exists (WebKit on macOS requires it).
  view->RegisterHandler(make_page_scheme_handler());
  view->SetBackgroundColour(background);
  if (!view->Create(frame, wxID_ANY, "about:blank")) return "the web view cannot be created";
  tune_web_view(view, background);
  // The message handler needs the created view; the page loads after it.
  const wxString url = page_url();
  if (!attach_page_bridge(view, agent, url_origin(url.utf8_string()))) {
    return "the web view refuses the page's command bridge";
  }

  frame->SetClientSize(wxSize(kWidth, kHeight));
  frame->SetMinClientSize(wxSize(kMinWidth, kMinHeight));
  frame->Bind(wxEVT_CLOSE_WINDOW, [agent, frame](wxCloseEvent& event) { on_close_request(agent, frame, event); });
  bind_zoom_keys(frame, view);
  // Brought back from the Dock or the taskbar: the page reads the status again.
  frame->Bind(wxEVT_ICONIZE, [view](wxIconizeEvent& event) {
    if (!event.IsIconized()) tell_page_changed(view);
    event.Skip();
  });

  view->LoadURL(url);
  frame->Show();
  frame->Raise();
  view->SetFocus();
  return std::nullopt;
}

int run_window(const SharedAgent& agent, int argc, char** argv) {
#ifdef QUILLAVEN_DEV_HOOKS
  // The test hook QUILLAVEN_TEST_HOLD_WATCHER: while the file it names exists,
  // the watcher holds still after its passes (a stuck watcher, the bridge
  // answering on). Only the window built for development and tests honours it.
  if (const char* hold = std::getenv("QUILLAVEN_TEST_HOLD_WATCHER"); hold && *hold) hold_watcher_while(hold);
#endif
  // The application context: the embedded page and icon must decompress.
  if (const auto error = check_embedded_files()) {
    std::fprintf(stderr, "Quillaven: building the application context failed during its creation: %s\n",
                 error->c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  const std::string icon = icon_png().value_or(std::string());

  auto* startup_log = new StartupLog;
  delete wxLog::SetActiveTarget(startup_log);
  wxApp::SetInstance(new ShellApp);
  int toolkit_argc = argc;
  if (!wxEntryStart(toolkit_argc, argv)) {
    stop_running(startup_log->text.empty() ? "the toolkit failed to initialise" : startup_log->text);
  }
  wxTheApp->SetAppName(QUILLAVEN_PRODUCT_NAME);
  wxTheApp->SetAppDisplayName(QUILLAVEN_PRODUCT_NAME);
  wxTheApp->SetClassName(QUILLAVEN_BUNDLE_ID);
  // The icon is the only picture the window decodes: no other format's
  // handler (and library) is loaded for it.
  wxImage::AddHandler(new wxPNGHandler);
  if (!wxTheApp->CallOnInit()) stop_running("the application failed to initialise");
  if (const auto error = open_main_window(agent, icon)) {
    stop_running(startup_log->text.empty() ? *error : *error + ": " + startup_log->text);
  }
  // From here on the toolkit's messages go to standard error, never to dialogs
  // that would stop an agent nobody is watching.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  start_block_notifications();

  const int status = wxTheApp->OnRun();
  stop_block_notifications();
  wxTheApp->OnExit();
  wxEntryCleanup();
  // The bridge, watcher and pending command threads are still running: end
  // here rather than run static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

}  // namespace quillaven

extern "C" __attribute__((visibility("default"))) int quillaven_window_main(quillaven::SharedAgent* agent, int argc,
                                                                            char** argv) {
  return quillaven::run_window(*agent, argc, argv);
}
