#include "protect/helper_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "core/agent_mode.h"
#include "core/constants.h"
#include "core/shared_agent.h"
#include "core/store.h"
#include "enforce/process_watch.h"
#include "enforce/scan_mark.h"
#include "enforce/scanner.h"
#include "protect/quit_protection.h"

namespace quillaven {

namespace {

void stand_by() {
  const auto end = std::chrono::steady_clock::now() + kScanPeriod;
  auto next = std::chrono::steady_clock::now();
  do {
    next += kWatchTick;
    std::this_thread::sleep_until(std::min(next, end));
  } while (next < end && scan_mark_is_fresh());
}

}  // namespace

void run_helper_loop() {
  using namespace std::chrono_literals;
  SharedAgent agent = make_shared_agent(load_state());
  bool said_unreadable = false;
  for (;;) {
    // Take up what either process last saved. A file that cannot be read does
    // not end protection: the session last read stays in force until its end,
    // and is written back at once, before a window this turn may start (or a
    // helper restarted by it) reads the file.
    const bool read = sync_agent(agent);
    const std::optional<std::string> kept = with_state(agent, [&](AgentState& s) -> std::optional<std::string> {
      if (read || !is_quit_protected_active(s)) return std::nullopt;
      return s.activeSession->id;
    });
    if (kept && !said_unreadable) {
      std::fprintf(stderr, "[Quillaven] the state file is unreadable; keeping session %s until it ends\n",
                   kept->c_str());
      std::fflush(stderr);
    }
    said_unreadable = !read;
    // Like every save, bounded: a held lock keeps it for later, never the turn.
    if (kept) (void)save_agent(agent);
    const bool protected_turn =
        with_state(agent, [](AgentState& s) { return is_quit_protected_active(s); });
    if (!protected_turn) {
      std::this_thread::sleep_for(3s);
      continue;
    }
    (void)ensure_main_app_running();
    // One scanner at a time: while the window's watcher scans, this turn only
    // probes, and it stands by until the window's mark goes stale (then the
    // next turn scans) or for one period at most.
    if (scan_mark_is_fresh()) {
      stand_by();
      continue;
    }
    scan_processes(agent);
    (void)wait_for_next_pass(agent);
  }
}

}  // namespace quillaven
