// Placeholder until the bridge lands.
#include "bridge/http_server.h"

namespace quillaven {
void start_http_server(SharedAgent) {}
}  // namespace quillaven
