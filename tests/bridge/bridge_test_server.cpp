// The bridge as the windowed agent starts it: state loaded from HOME, the
// broken-pipe signal ignored, the listener started; then it waits to be killed.
#include <csignal>
#include <unistd.h>

#include "bridge/http_server.h"
#include "core/shared_agent.h"
#include "core/store.h"
#include "sys/threads.h"

int main() {
  using namespace quillaven;
  std::signal(SIGPIPE, SIG_IGN);
  start_http_server(make_shared_agent(load_state()));
  for (;;) ::pause();
}
