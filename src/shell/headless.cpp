// Stand-in for the window in builds without the toolkit: the agent's threads
// run on and the main thread waits.
#include <chrono>
#include <thread>

#include "shell/shell.h"

namespace quillaven {

int run_shell(SharedAgent, int, char**) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quillaven
