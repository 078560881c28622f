#include "core/shared_agent.h"

namespace quillaven {

// Creates a handle whose fresh Inner holds `initial` as its state.
SharedAgent make_shared_agent(AgentState initial) {
  SharedAgent agent{std::make_shared<SharedAgent::Inner>()};
  agent.inner->state = std::move(initial);
  return agent;
}

}  // namespace quillaven
