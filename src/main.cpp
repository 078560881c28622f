// quillaven-desktop: the windowed agent, or with --quillaven-helper anywhere
// among the arguments, the headless helper that launchd keeps alive.
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "bridge/http_server.h"
#include "core/shared_agent.h"
#include "core/store.h"
#include "enforce/scanner.h"
#include "protect/helper_loop.h"
#include "protect/quit_protection.h"
#include "shell/shell.h"
#include "sys/threads.h"

int main(int argc, char** argv) {
  using namespace quillaven;
  // A write to a peer that has gone fails that write only.
  std::signal(SIGPIPE, SIG_IGN);
  // The environment is read and written here, before any thread starts.
  fix_home_dir();
  remove_interrupted_saves();

  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--quillaven-helper") run_helper_loop();
  }

  // The window's web view paints in software straight into the window's
  // surface: GL compositing redraws the page through a GL implementation
  // (under Xvfb: llvmpipe) at every change of the countdown and keeps its
  // buffers, some 90 MB. The setting's API form (hardware-acceleration-policy
  // "never") crashes the web process of the WebKitGTK this is built with; its
  // environment form does not. A value the user set is kept. WKWebView
  // (macOS) does not read it.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", /*overwrite=*/0);
  // The page runs a few lines of script now and then, which JavaScriptCore's
  // interpreter does in no time to notice; its JIT compilers would keep some
  // 5 MB of their code and memory in the web process at rest (bench/idle.sh).
  // A value the user set is kept.
  ::setenv("JSC_useJIT", "0", /*overwrite=*/0);
  SharedAgent agent = make_shared_agent(load_state());
  start_http_server(agent);
  start_watcher(agent);
  if (!ensure_quit_protection_async()) die("failed to spawn thread");
  return run_shell(agent, argc, argv);
}
