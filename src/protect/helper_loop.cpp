#include "protect/helper_loop.h"

#include <chrono>
#include <thread>

#include "core/agent_mode.h"
#include "core/constants.h"
#include "core/shared_agent.h"
#include "core/store.h"
#include "enforce/scanner.h"
#include "protect/quit_protection.h"

namespace quillaven {

void run_helper_loop() {
  using namespace std::chrono_literals;
  SharedAgent agent = make_shared_agent(load_state());
  for (;;) {
    // Always work on what was last saved; nothing is kept from turn to turn.
    AgentState fresh = load_state();
    with_state(agent, [&](AgentState& s) { s = std::move(fresh); });
    const bool protected_turn =
        with_state(agent, [](AgentState& s) { return is_quit_protected_active(s); });
    if (!protected_turn) {
      std::this_thread::sleep_for(3s);
      continue;
    }
    (void)ensure_main_app_running();
    scan_processes(agent);
    (void)wait_for_next_pass(agent);
  }
}

}  // namespace quillaven
