// Placeholder until the scanner lands.
#include "enforce/scanner.h"

namespace quillaven {
std::string normalize_name(std::string_view text) { return std::string(text); }
std::optional<ProcessInfo> parse_process_line(std::string_view) { return std::nullopt; }
std::vector<std::string> command_tokens(std::string_view) { return {}; }
void scan_processes(SharedAgent&) {}
void start_watcher(SharedAgent) {}
}  // namespace quillaven
