// quillaven-desktop: the windowed agent, or with --quillaven-helper anywhere
// among the arguments, the headless helper that launchd keeps alive.
#include <csignal>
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
  remove_interrupted_saves();

  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--quillaven-helper") run_helper_loop();
  }

  SharedAgent agent = make_shared_agent(load_state());
  start_http_server(agent);
  start_watcher(agent);
  if (!ensure_quit_protection_async()) die("failed to spawn thread");
  return run_shell(agent, argc, argv);
}
