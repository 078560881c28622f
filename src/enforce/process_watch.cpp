#include "enforce/process_watch.h"

#include <algorithm>
#include <thread>

#include "core/agent_mode.h"
#include "enforce/essential_processes.h"
#include "enforce/scan_mark.h"
#include "sys/process_table.h"
#include "sys/text.h"

namespace quillaven {

namespace {

bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t pid) {
  return std::binary_search(sorted.begin(), sorted.end(), pid);
}

// The row a `ps` line would give for the process, through the pass's own parser.
bool read_row(ProcessWatch& w, std::uint32_t pid) {
  if (!read_process_names(pid, w.name, w.command)) return false;
  w.line.clear();
  w.line.append(std::to_string(pid)).append(" ").append(w.name).append(" ").append(w.command);
  std::optional<ProcessInfo> row =
      is_ascii(w.line) ? parse_process_line(w.line) : parse_process_line(decode_utf8_lossy(w.line));
  if (!row) return false;
  w.rows.push_back(std::move(*row));
  return true;
}

bool shows_parents_name(ProcessWatch& w, std::uint32_t pid) {
  std::uint32_t parent = 0, grandparent = 0;
  return read_process_parent(pid, w.name, parent) && read_process_parent(parent, w.command, grandparent) &&
         w.name == w.command;
}

}  // namespace

bool session_is_watched(const AgentState& state) {
  return state.enforce && should_enforce_apps(state) && !state.appRules.empty();
}

bool look_for_new_processes(ProcessWatch& w, const SharedAgent& agent) {
  if (!with_state(agent, [](AgentState& s) { return session_is_watched(s); })) return false;
  if (!list_all_pids(w.listed)) return false;

  w.to_read.clear();
  w.next_fresh.clear();
  auto fresh = w.fresh.begin();  // both lists ascend: one walk through it
  for (std::uint32_t pid : w.listed) {
    if (!contains(w.known, pid)) {
      w.to_read.push_back(pid);
      w.next_fresh.push_back({pid, kFreshRereads});
      continue;
    }
    while (fresh != w.fresh.end() && fresh->pid < pid) ++fresh;
    if (fresh != w.fresh.end() && fresh->pid == pid) {
      w.to_read.push_back(pid);
      if (fresh->rereads_left > 1) w.next_fresh.push_back({pid, static_cast<std::uint8_t>(fresh->rereads_left - 1)});
    }
  }
  std::swap(w.known, w.listed);
  if (w.to_read.empty()) {
    w.fresh.clear();
    return false;
  }

  w.rows.clear();
  for (std::uint32_t pid : w.to_read) (void)read_row(w, pid);  // a process already gone is skipped
  const std::vector<AppRule> rules = with_state(agent, [](AgentState& s) { return s.appRules; });
  bool found = false;
  for (const RuleMatch& m : match_processes(w.rows, rules)) {
    const std::uint32_t pid = w.rows[m.process].pid;
    // Matched now: not read again, whatever the pass makes of it.
    std::erase_if(w.next_fresh, [pid](const FreshProcess& f) { return f.pid == pid; });
    if (may_act_on(pid) && !essential_process(w.rows[m.process].name, m.identifier)) found = true;
  }
  // A new process is read once more at the next look (a script may exec its
  // program just after it started); after that, only while it shows its
  // parent's short name, as one that has not exec'd yet does.
  std::erase_if(w.next_fresh, [&w](const FreshProcess& f) {
    return f.rereads_left < kFreshRereads && !shows_parents_name(w, f.pid);
  });
  std::swap(w.fresh, w.next_fresh);
  return found;
}

bool watched_pause(const SharedAgent& agent, ProcessWatch& watch, std::chrono::milliseconds period) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + period;
  bool found = false;
  // Nothing but the sleep while no session is watched; one that starts during
  // the pause is looked after from the next pause on.
  if (with_state(agent, [](AgentState& s) { return session_is_watched(s); })) {
    // A pass follows every pause at once, so looks that start kWatchTick after
    // the last pause ended keep passes that far apart; after a pass that took
    // its grace, the first look comes at once.
    auto next = start + kWatchTick;
    if (watch.last_pause_end) next = std::max(start, *watch.last_pause_end + kWatchTick);
    for (; next < end && !found; next += kWatchTick) {
      std::this_thread::sleep_until(next);
      found = look_for_new_processes(watch, agent);
      if (watch.marks_scanning && watch.pass_listed) renew_scan_mark();
    }
  }
  if (!found) std::this_thread::sleep_until(end);
  watch.last_pause_end = std::chrono::steady_clock::now();
  return found;
}

}  // namespace quillaven
