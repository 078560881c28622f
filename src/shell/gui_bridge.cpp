// The page-to-native command bridge.
//
// The page calls window.__quillavenInvoke(name), which posts {id, command} to
// the script message handler "quillaven" and returns a Promise. The answer goes
// back as window.__quillavenSettle(id, ok, text): the compact JSON result, or
// the error text that the Promise is rejected with.
//
// Commands that wait on files or child processes run on the bridge's one
// worker thread, in the order they came, and hand their answer back to the
// event loop, so the window never freezes on them.
//
// The page does not poll: once a second the event loop copies the few facts of
// the state the page shows, and the worker looks at the extension every few
// seconds; when either differs, the page is told (the window event
// "quillaven:changed") and reads the status again.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <wx/event.h>
#include <wx/timer.h>

#include "core/status.h"
#include "shell/commands.h"
#include "shell/gui.h"
#include "shell/page_assets.h"
#include "sys/free_memory.h"
#include "sys/threads.h"

namespace quillaven {

namespace {

constexpr const char* kHandlerName = "quillaven";
// How often the event loop compares what the page shows with the state.
constexpr int kWatchPeriodMs = 1000;
// Every how many of those the worker looks at the extension again.
constexpr int kExtensionEvery = 3;
// After how many of those start-up has settled (the page loaded, the first
// status and extension answers given) and its freed memory is handed back.
constexpr int kSettledAfter = 10;
constexpr const char* kChangedScript = "window.dispatchEvent(new Event('quillaven:changed'));";

// Installed before any script of the page runs.
constexpr const char* kInvokeScript = R"JS((function () {
  if (window.__quillavenInvoke) return;
  var pending = new Map();
  var nextId = 1;
  function handler() {
    var w = window.webkit;
    if (w && w.messageHandlers && w.messageHandlers.quillaven) return w.messageHandlers.quillaven;
    return window.quillaven;
  }
  window.__quillavenSettle = function (id, ok, text) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) { call.reject(text); return; }
    var value;
    try { value = JSON.parse(text); } catch (e) { call.reject(String(e)); return; }
    call.resolve(value);
  };
  window.__quillavenInvoke = function (command) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        handler().postMessage(JSON.stringify({ id: id, command: String(command) }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  };
})();)JS";

// Where replies go. Cleared when the web view is destroyed, so an answer that
// arrives after the window has gone is dropped.
struct ReplyChannel {
  std::mutex mutex;
  wxWebView* view = nullptr;
};

// A JavaScript string literal of any text (ASCII only; invalid UTF-8 replaced).
std::string js_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void settle(wxWebView* view, std::uint64_t id, const CommandReply& reply) {
  const std::string js = "window.__quillavenSettle && window.__quillavenSettle(" + std::to_string(id) + ", " +
                         (reply.ok ? "true" : "false") + ", " + js_string(reply.payload) + ");";
  view->RunScriptAsync(wxString::FromUTF8(js));
}

// Called on any thread: runs f(view) on the event loop, unless the view is gone.
void on_view(const std::shared_ptr<ReplyChannel>& channel, std::function<void(wxWebView*)> f) {
  std::lock_guard lock(channel->mutex);
  wxWebView* view = channel->view;
  if (!view) return;
  // Runs as an event of the view itself: if the view goes first, the queued
  // call is discarded with it.
  view->CallAfter([view, f = std::move(f)] { f(view); });
}

void deliver(const std::shared_ptr<ReplyChannel>& channel, std::uint64_t id, CommandReply reply) {
  on_view(channel, [id, reply = std::move(reply)](wxWebView* view) { settle(view, id, reply); });
}

// The one thread that runs the commands that may block, started at the first.
// It lives as long as the process (which ends with _Exit, never joining it).
struct Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool running = false;
};

void run_worker(const std::shared_ptr<Worker>& worker) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(worker->mutex);
      worker->wake.wait(lock, [&] { return !worker->jobs.empty(); });
      job = std::move(worker->jobs.front());
      worker->jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A failed job must not take the worker, and every later answer, with it.
    }
  }
}

// False when no thread could be had for the worker.
bool post_job(const std::shared_ptr<Worker>& worker, std::function<void()> job) {
  std::lock_guard lock(worker->mutex);
  if (!worker->running && !(worker->running = spawn_detached([worker] { run_worker(worker); }))) return false;
  worker->jobs.push_back(std::move(job));
  worker->wake.notify_one();
  return true;
}

// What the page shows of the state, copied under its lock: when any of it
// changes, the page reads the status again.
struct PageFacts {
  std::uint64_t revision = 0;
  std::optional<FocusSession> session;
  std::optional<SceneInfo> scene;
  std::vector<AppRule> rules;
  std::size_t events = 0;
  std::string first_event, last_event;
  bool enforce = false;
  BridgeListener bridge = BridgeListener::starting;
  bool operator==(const PageFacts&) const = default;
};

PageFacts page_facts(const SharedAgent& agent) {
  PageFacts facts = with_state(agent, [](const AgentState& s) {
    PageFacts f;
    f.revision = s.revision;
    f.session = s.activeSession;
    f.scene = s.scene;
    f.rules = s.appRules;
    f.events = s.events.size();
    if (!s.events.empty()) {
      f.first_event = s.events.front().id;
      f.last_event = s.events.back().id;
    }
    f.enforce = s.enforce;
    return f;
  });
  facts.bridge = bridge_listener();
  return facts;
}

// The test hook (QUILLAVEN_TEST_SCRIPT): the body of an async function run
// after every page load; its outcome is printed on standard output as
//   QUILLAVEN_TEST_REPORT {"url":...,"ok":true|false,"value":...}
// Only the window built for development and tests honours it.
std::string test_script_from_env() {
#ifdef QUILLAVEN_DEV_HOOKS
  const char* script = std::getenv("QUILLAVEN_TEST_SCRIPT");
  return script ? script : "";
#else
  return {};
#endif
}

std::string wrap_test_script(const std::string& body) {
  return "(async function () {\n" + body +
         "\n})().then(function (v) { return { ok: true, value: v === undefined ? null : v }; },"
         " function (e) { return { ok: false, value: String(e && e.message ? e.message : e) }; })"
         ".then(function (r) { r.url = location.href; var w = window.webkit;"
         " var h = (w && w.messageHandlers && w.messageHandlers.quillaven) || window.quillaven;"
         " h.postMessage(JSON.stringify({ testReport: r })); });";
}

struct Bridge {
  SharedAgent agent;
  std::string page_origin;
  std::shared_ptr<ReplyChannel> channel = std::make_shared<ReplyChannel>();
  std::shared_ptr<Worker> worker = std::make_shared<Worker>();
  std::string test_script = test_script_from_env();
  // The event loop's alone.
  std::optional<PageFacts> facts;
  std::optional<bool> extension_installed;
  bool extension_asked = false;
  int ticks = 0;
  int seconds = 0;
};

// Once a second on the event loop: a copy of the facts, and now and then a
// look at the extension on the worker.
void watch_for_changes(const std::shared_ptr<Bridge>& bridge, wxWebView* view) {
  if (++bridge->seconds == kSettledAfter) release_free_memory();
  PageFacts now = page_facts(bridge->agent);
  if (bridge->facts && !(*bridge->facts == now)) tell_page_changed(view);
  bridge->facts = std::move(now);

  if (bridge->extension_asked || bridge->ticks++ % kExtensionEvery != 0) return;
  bridge->extension_asked = post_job(bridge->worker, [bridge] {
    const bool installed = extension_status().installed;
    on_view(bridge->channel, [bridge, installed](wxWebView* v) {
      bridge->extension_asked = false;
      if (bridge->extension_installed && *bridge->extension_installed != installed) tell_page_changed(v);
      bridge->extension_installed = installed;
    });
  });
}

void on_message(const std::shared_ptr<Bridge>& bridge, wxWebView* view, const std::string& text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  // Some back ends hand over the posted string as a JSON string value.
  if (message.is_string()) message = nlohmann::json::parse(message.get<std::string>(), nullptr, false);
  if (!message.is_object()) return;

  if (const auto report = message.find("testReport"); report != message.end()) {
    if (bridge->test_script.empty()) return;
    std::printf("QUILLAVEN_TEST_REPORT %s\n",
                report->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return;
  }

  const auto id_it = message.find("id");
  const auto command_it = message.find("command");
  if (id_it == message.end() || !id_it->is_number_unsigned()) return;
  const std::uint64_t id = id_it->get<std::uint64_t>();
  std::string command;  // anything but a text is no command's name
  if (command_it != message.end() && command_it->is_string()) command = command_it->get<std::string>();

  // Native commands belong to the status page alone, not to whatever the view
  // may have been navigated to.
  if (url_origin(view->GetCurrentURL().utf8_string()) != bridge->page_origin) {
    settle(view, id, {false, "native commands are not available to this page"});
    return;
  }

  if (command_may_block(command)) {
    const bool queued = post_job(bridge->worker, [agent = bridge->agent, channel = bridge->channel, id, command] {
      deliver(channel, id, dispatch_command(agent, command));
    });
    if (queued) return;
    // No thread to be had: answer here rather than never.
  }
  settle(view, id, dispatch_command(bridge->agent, command));
}

}  // namespace

void tell_page_changed(wxWebView* view) { view->RunScriptAsync(kChangedScript); }

bool attach_page_bridge(wxWebView* view, const SharedAgent& agent, const std::string& page_origin) {
  auto bridge = std::make_shared<Bridge>();
  bridge->agent = agent;
  bridge->page_origin = page_origin;
  bridge->channel->view = view;

  if (!view->AddScriptMessageHandler(kHandlerName)) return false;
  if (!view->AddUserScript(kInvokeScript, wxWEBVIEW_INJECT_AT_DOCUMENT_START)) return false;

  view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
             [bridge, view](wxWebViewEvent& event) { on_message(bridge, view, event.GetString().utf8_string()); });
  auto* watch = new wxTimer(view);
  view->Bind(wxEVT_TIMER, [bridge, view](wxTimerEvent&) { watch_for_changes(bridge, view); }, watch->GetId());
  watch->Start(kWatchPeriodMs);
  view->Bind(wxEVT_DESTROY, [channel = bridge->channel, view, watch](wxWindowDestroyEvent& event) {
    if (event.GetEventObject() == view) {
      delete watch;  // stops it
      std::lock_guard lock(channel->mutex);
      channel->view = nullptr;
    }
    event.Skip();
  });
  if (!bridge->test_script.empty()) {
    view->Bind(wxEVT_WEBVIEW_LOADED, [bridge, view](wxWebViewEvent& event) {
      if (event.GetURL() != "about:blank") {
        view->RunScriptAsync(wxString::FromUTF8(wrap_test_script(bridge->test_script)));
      }
      event.Skip();
    });
  }
  return true;
}

}  // namespace quillaven
