// Saves the agent state in a tight loop, as a scanner pass does, recording an
// event every few saves; after each save, appends "id createdAt" of every event
// that save carried for the first time to the progress file given as the only
// argument. Runs until killed.
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/agent_mode.h"
#include "core/store.h"
#include "sys/files.h"

int main(int argc, char** argv) {
  using namespace quillaven;
  if (argc != 2) return 2;
  remove_interrupted_saves();
  AgentState state = load_state();
  const std::string tag = "event-" + std::to_string(::getpid()) + "-";
  for (std::uint32_t n = 0;; ++n) {
    std::string saved;
    if (n % 8 == 0) {
      // A block of its own each time (the store keeps one record per block).
      DistractionEvent e{tag + std::to_string(n), "loop", "app", "Loop " + std::to_string(n), "loop",
                         static_cast<std::uint32_t>(::getpid()), "closed", iso_like_now()};
      saved = e.id + " " + e.createdAt + "\n";
      state.events.push_back(e);
      append_event(state.events.back());
    }
    state.lastAction = "matched-" + std::to_string(n);
    save_state(state);
    if (!saved.empty()) {
      const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      write_all(fd, saved);
      ::close(fd);
    }
  }
}
