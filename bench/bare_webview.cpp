// The floor for a web-view window on this machine: a wxWidgets frame of the
// agent's size whose web view shows one small page that changes a countdown
// once a second, and nothing else (no bridge, no scheme, no settings changed).
// bench/idle.sh measures the agent's window beside it, in the same run.
#include <cstdlib>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/webview.h>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title>
<style>body{font:16px sans-serif;margin:40px}p{font-size:1.55rem;font-variant-numeric:tabular-nums}</style>
</head><body><h1>Bare web view</h1><p id="left">60:00 remaining</p>
<script>
let left = 3600;
setInterval(() => {
  left -= 1;
  const m = Math.floor(left / 60), s = left % 60;
  document.getElementById('left').textContent = `${m}:${String(s).padStart(2, '0')} remaining`;
}, 1000);
</script></body></html>)HTML";

struct BareApp : wxApp {
  bool OnInit() override {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Bare web view");
    wxWebView* view = wxWebView::New(frame, wxID_ANY);
    if (!view) return false;
    view->SetPage(kPage, "about:blank");
    frame->SetClientSize(wxSize(780, 720));
    frame->Show();
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Painted as the agent's window paints (gui_webview_settings.cpp), so the
  // two differ only in what the agent adds.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  wxApp::SetInstance(new BareApp);
  return wxEntry(argc, argv);
}
