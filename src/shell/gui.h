// Pieces of the window shared by the gui_*.cpp files (toolkit code only).
#pragma once

#include <memory>

#include <wx/colour.h>
#include <wx/sharedptr.h>
#include <wx/webview.h>

#include "core/shared_agent.h"

namespace quillaven {

// Serves the embedded page under app://localhost/.
wxSharedPtr<wxWebViewHandler> make_page_scheme_handler();

// Installs the page-to-native command bridge on a created web view: the
// message handler "quillaven" and, at document start, window.__quillavenInvoke.
// Commands are answered only while the view shows a page of page_origin; those
// that may block wait on one worker thread, never on the event loop. Watches
// the state and the extension for the page (tell_page_changed).
// False when the web view refuses the message handler.
bool attach_page_bridge(wxWebView* view, const SharedAgent& agent, const std::string& page_origin);

// Tells the page that what it shows may have changed (it reads the status
// again): on a change of the state or the extension, and when the window is
// shown again.
void tell_page_changed(wxWebView* view);

// Sets up a created web view for one small local page: no resource caches, no
// back-forward cache, plugins, storage or media; `background` until the page
// paints.
void tune_web_view(wxWebView* view, const wxColour& background);

// Announces blocks with desktop notifications from the watcher's passes
// (gui_notify.cpp): started once the event loop can take them, stopped on the
// event loop's thread before the toolkit is torn down.
void start_block_notifications();
void stop_block_notifications();

}  // namespace quillaven
