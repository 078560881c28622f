// The process scanner: ends expired sessions, lists processes with `ps`, matches
// them against the session's rules, terminates them (or only records them) and
// records each intervention.
#pragma once

#include <cstddef>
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

// The rows of a whole `ps -axo pid=,ucomm=,command=` output, in output order.
// Invalid UTF-8 becomes U+FFFD; unreadable lines are skipped.
std::vector<ProcessInfo> parse_process_list(std::string_view ps_output);

// One matched (rule, process) pair, as indexes into the lists given.
struct RuleMatch {
  std::size_t rule = 0;
  std::size_t process = 0;
  std::string identifier{};  // the rule's bundle identifier that matched; empty when a name did
  bool operator==(const RuleMatch&) const = default;
};

// Every (rule, process) pair that matches, rules outer and processes inner; a
// process matches a rule at most once. A process that no name of a rule
// matches still matches it when its executable lies in a bundle whose
// identifier the rule lists (app_identity.h; looked up by pid, and only while
// some rule lists identifiers). No process is exempted here.
std::vector<RuleMatch> match_processes(const std::vector<ProcessInfo>& processes,
                                       const std::vector<AppRule>& rules);

// True for a pid the scanner must never signal: our own process, any process
// running our own executable (the helper or the windowed agent), and pids that
// `kill` would read as a process group or as "every process" (0, above the pid range).
bool is_exempt_process(std::uint32_t pid);

// True for a process the scanner may signal and record: one that runs for this
// process's own (real) user and is not exempt.
bool may_act_on(std::uint32_t pid);

// One pass. Every outcome is left in the state (and, where it matters, saved).
void scan_processes(SharedAgent& agent);

// The pause before a pass: the scan period, ended early when a blocked program
// shows up in the meantime (the watch of process_watch.h, one per calling
// thread). True when it ended early.
bool wait_for_next_pass(const SharedAgent& agent);

// Starts the window's watcher thread: for ever, wait_for_next_pass, then one
// pass, then the after-pass hook if one is set. Its passes and looks renew the
// scan mark (scan_mark.h), by which the helper knows to stand by.
void start_watcher(SharedAgent agent);

// Run on the watcher thread after each of its passes (the window announces
// blocks from it); nullptr for none. May be set from any thread.
using AfterPassHook = void (*)(const SharedAgent&);
void set_after_pass_hook(AfterPassHook hook);

// For tests, through the development bundle's window only: while `file`
// exists, the watcher holds still after each pass, as a stuck watcher would
// (the bridge answers on). `file` must outlive the process; nullptr ends it.
void hold_watcher_while(const char* file);

}  // namespace quillaven
