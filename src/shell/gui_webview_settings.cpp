// The web view's settings for what it shows: one small page from the
// application's own scheme, no network, no media, no storage. Whatever a
// browser keeps for the web at large -- caches of pages and resources, the
// back-forward cache, plugins, databases, GL compositing -- costs memory (and,
// for compositing under a software GL, CPU at every repaint) and buys nothing.
#include "shell/gui.h"

#if defined(__WXGTK__)
#include <dlfcn.h>
#include <stdlib.h>
#endif

namespace quillaven {

#if defined(__WXGTK__)

namespace {

// WebKitGTK's API is reached through the library wxWebView already loaded
// (the window module has no build-time dependency on WebKitGTK's headers, and
// either of its ABIs, 4.0 or 4.1, answers to these names). A setter missing
// from an older release is simply skipped.
using SettingsOf = void* (*)(void* web_view);
using ContextOf = void* (*)(void* web_view);
using SetCacheModel = void (*)(void* context, int model);
using SetFlag = void (*)(void* settings, int enabled);
struct Rgba {  // GdkRGBA
  double red, green, blue, alpha;
};
using SetBackground = void (*)(void* web_view, const Rgba* colour);

template <typename F>
F webkit_function(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

// Values of WebKitGTK's enums (stable across its releases).
constexpr int kCacheModelDocumentViewer = 0;  // WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER

}  // namespace

void tune_web_view(wxWebView* view, const wxColour& background) {
  void* web_view = view->GetNativeBackend();
  if (!web_view) return;

  // What shows before the page has painted its own.
  if (const auto set_background = webkit_function<SetBackground>("webkit_web_view_set_background_color")) {
    const Rgba colour{background.Red() / 255.0, background.Green() / 255.0, background.Blue() / 255.0, 1.0};
    set_background(web_view, &colour);
  }

  // No memory or disk cache of resources: the page's three files come from
  // memory already. Applies to the context's web and network processes.
  if (const auto context_of = webkit_function<ContextOf>("webkit_web_view_get_context")) {
    if (const auto set_cache_model = webkit_function<SetCacheModel>("webkit_web_context_set_cache_model")) {
      if (void* context = context_of(web_view)) set_cache_model(context, kCacheModelDocumentViewer);
    }
  }

  const auto settings_of = webkit_function<SettingsOf>("webkit_web_view_get_settings");
  void* settings = settings_of ? settings_of(web_view) : nullptr;
  if (!settings) return;
  for (const char* setter : {
           "webkit_settings_set_enable_page_cache",  // the back-forward cache
           "webkit_settings_set_enable_plugins",
           "webkit_settings_set_enable_java",
           "webkit_settings_set_enable_html5_database",
           "webkit_settings_set_enable_html5_local_storage",
           "webkit_settings_set_enable_offline_web_application_cache",
           "webkit_settings_set_enable_webgl",
           "webkit_settings_set_enable_webaudio",
           "webkit_settings_set_enable_media",
           "webkit_settings_set_enable_mediasource",
           "webkit_settings_set_enable_media_stream",
           "webkit_settings_set_enable_encrypted_media",
           "webkit_settings_set_enable_dns_prefetching",
       }) {
    if (const auto set = webkit_function<SetFlag>(setter)) set(settings, 0);
  }
}


#else

// WKWebView (macOS): plugins are off and nothing of the app's own scheme goes
// through the URL caches; the data store is chosen when wxWidgets creates the
// view, so there is nothing to change afterwards. Not verified on a Mac.
void tune_web_view(wxWebView*, const wxColour&) {}

#endif

}  // namespace quillaven
