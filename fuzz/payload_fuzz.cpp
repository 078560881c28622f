// Session payloads and state files: any bytes either read or fail with a
// JsonReadError, and whatever reads writes back and reads again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records.h"
#include "sys/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillaven;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const AgentPayload payload = parse_agent_payload(text);
    const AgentPayload again = parse_agent_payload(to_compact(payload));
    if (to_compact(again) != to_compact(payload)) std::abort();
  } catch (const JsonReadError&) {
  }
  if (is_valid_utf8(text)) {
    try {
      const AgentState state = parse_agent_state(text);
      if (parse_agent_state(dump_indented(to_json(state))) != state) std::abort();
    } catch (const JsonReadError&) {
    }
  }
  return 0;
}
