// The process scanner: ends expired sessions, lists processes with `ps`, matches
// them against the session's rules, terminates them (or only records them) and
// records each intervention.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_agent.h"

namespace quillaven {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;     // first word of the accounting name, as listed
  std::string command;  // the rest of the line, trimmed; may be empty
  bool operator==(const ProcessInfo&) const = default;
};

std::string normalize_name(std::string_view text);
std::optional<ProcessInfo> parse_process_line(std::string_view line);
std::vector<std::string> command_tokens(std::string_view command);

// One pass. Every outcome is left in the state (and, where it matters, saved).
void scan_processes(SharedAgent& agent);

// Starts the watcher thread: for ever, sleep 1.5 s, then one pass.
void start_watcher(SharedAgent agent);

}  // namespace quillaven
