#include "enforce/scanner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/agent_mode.h"
#include "core/constants.h"
#include "core/session_clock.h"
#include "core/store.h"
#include "enforce/app_identity.h"
#include "enforce/essential_processes.h"
#include "enforce/process_watch.h"
#include "enforce/scan_mark.h"
#include "sys/file_stamp.h"
#include "sys/process.h"
#include "sys/process_table.h"
#include "sys/text.h"
#include "sys/threads.h"

namespace quillaven {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kKillGrace = 250ms;
// A pass waits this long at most for the state file's lock (then its save is
// kept for later): well short of the scan mark's freshness, which must also
// cover logging the pass's records without the lock on a slow machine, so that
// a lock held elsewhere never makes the helper scan beside a window that still does.
constexpr auto kPassSaveWait = 500ms;
// Shorter keys ("zed", "git") would hit far too many command lines.
constexpr std::size_t kMinCommandKeyBytes = 4;

bool strip_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// normalize_name into out: keys are computed for every word of a thousand
// command lines per pass.
void normalize_into(std::string_view text, std::string& out) {
  out = is_valid_utf8(text) ? unicode_lower(text) : unicode_lower(decode_utf8_lossy(text));
  std::string_view v = out;
  while (strip_suffix(v, ".exe")) {
  }
  while (strip_suffix(v, " helper")) {
  }
  v = trim_unicode_white_space(v);
  const size_t offset = static_cast<size_t>(v.data() - out.data());
  out.resize(offset + v.size());
  out.erase(0, offset);
}

// Decimal u32 with an optional leading '+'; nothing else, no overflow.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// What a candidate is compared with, computed once per process per pass.
struct ProcessKeys {
  std::string name_key;
  std::string command_key;
  std::vector<std::string> tokens;
  std::vector<size_t> app_folder_ends;  // where ".app/" occurs in command_key
};

ProcessKeys keys_of(const ProcessInfo& p) {
  ProcessKeys k{normalize_name(p.name), normalize_name(p.command), command_tokens(p.command), {}};
  for (size_t at = k.command_key.find(".app/"); at != std::string::npos; at = k.command_key.find(".app/", at + 1))
    k.app_folder_ends.push_back(at);
  return k;
}

// The command key contains "/" + key + ".app/": looked up from the few places
// where ".app/" occurs rather than searched for anew per candidate.
bool names_bundle(const ProcessKeys& p, const std::string& key) {
  for (size_t end : p.app_folder_ends) {
    if (end < key.size() + 1) continue;
    const size_t start = end - key.size();
    if (p.command_key[start - 1] == '/' && p.command_key.compare(start, key.size(), key) == 0) return true;
  }
  return false;
}

bool candidate_matches(const std::string& key, const ProcessKeys& p) {
  if (key == p.name_key) return true;
  if (key.size() < kMinCommandKeyBytes) return false;
  if (names_bundle(p, key)) return true;
  return std::find(p.tokens.begin(), p.tokens.end(), key) != p.tokens.end();
}

// nullopt when ps cannot be started or lists nothing: a working ps lists at
// least itself, so an empty list is a failed scan, not a clear machine.
std::optional<std::vector<ProcessInfo>> list_processes() {
  ProcessOptions options;
  options.capture_stdout = true;
  options.discard_stderr = true;
  // Exit status is not looked at: whatever ps managed to print is used.
  const ProcessResult result = run_process({"ps", "-axo", "pid=,ucomm=,command="}, options);
  if (!result.started) return std::nullopt;
  std::vector<ProcessInfo> rows = parse_process_list(result.output);
  if (rows.empty()) return std::nullopt;
  return rows;
}

// One `kill` run for every pid: the pids are argument words, never a shell.
void signal_all(const std::vector<std::uint32_t>& pids, const char* signal) {
  std::vector<std::string> argv{"kill", signal};
  argv.reserve(2 + pids.size());
  for (std::uint32_t pid : pids) argv.push_back(std::to_string(pid));
  (void)run_process(argv);
}

// Every matched process gets the polite signal, then after one grace for all
// of them the forced one, sent whatever became of the first.
void terminate_all(const std::vector<std::uint32_t>& pids) {
  signal_all(pids, "-TERM");
  std::this_thread::sleep_for(kKillGrace);
  signal_all(pids, "-KILL");
}

// The helper and the windowed agent run the same program, maybe through
// another path to the same file, or one replaced on disk since it started.
bool runs_own_executable(std::uint32_t pid) {
  static const std::optional<fs::path> mine = own_executable();
  if (!mine) return false;
  const std::optional<std::string> theirs = process_executable(pid);
  if (!theirs) return false;
  if (*theirs == mine->native()) return true;
  const auto a = file_stamp(*theirs), b = file_stamp(*mine);
  return a && b && a->same_file(*b);
}

// Each thread that scans has a watch of its own.
ProcessWatch& this_thread_watch() {
  thread_local ProcessWatch watch;
  return watch;
}

// The test hook of the development bundle's window: while the file it names
// exists, the watcher holds still after its pass (see hold_watcher_while).
std::atomic<const char*> watcher_hold_file{nullptr};

void wait_while_held() {
  const char* file = watcher_hold_file.load(std::memory_order_relaxed);
  if (!file) return;
  struct stat st {};
  while (::stat(file, &st) == 0) std::this_thread::sleep_for(50ms);
}

struct PassWork {
  FocusSession session;
  std::vector<AppRule> rules;
  bool enforce = false;
};

// Records the match in memory unless the newest events hold this block (the
// same session, rule and pid, about a process started no later than that
// record: a new process that reuses a recorded pid is recorded). Called with
// the lock held; the log and the file get it with the pass's save.
void record_match(const SharedAgent& agent, AgentState& state, const std::string& session_id, const AppRule& rule,
                  const ProcessInfo& process, const std::string& raw_value, TimeMs process_start,
                  const std::string& action) {
  DistractionEvent event;
  event.sessionId = session_id;
  event.targetType = "app";
  event.targetName = rule.label;
  event.rawValue = raw_value;
  event.pid = process.pid;
  event.action = action;
  const size_t window = std::min(state.events.size(), kDedupWindow);
  if (std::any_of(state.events.end() - static_cast<std::ptrdiff_t>(window), state.events.end(),
                  [&](const DistractionEvent& e) { return same_block(e, event, process_start); }))
    return;
  // Events are told apart by id, and one pass records a process matched by two
  // rules within the same millisecond: the later record takes the next free one.
  const auto id_at = [&](TimeMs at) { return "event-" + std::to_string(at) + "-" + std::to_string(process.pid); };
  TimeMs at = now_ms();
  while (std::any_of(state.events.begin(), state.events.end(),
                     [&, id = id_at(at)](const DistractionEvent& e) { return e.id == id; }))
    ++at;
  event.id = id_at(at);
  // Never before the time in the id.
  event.createdAt = std::to_string(std::max(now_ms(), at));
  keep_event(agent, state, std::move(event), process_start);
}

}  // namespace

std::string normalize_name(std::string_view text) {
  std::string out;
  normalize_into(text, out);
  return out;
}

std::optional<ProcessInfo> parse_process_line(std::string_view line) {
  line = trim_start_unicode_white_space(line);
  // Every single white-space character separates; the third piece is the remainder.
  std::string_view pid_text, after_pid;
  if (!split_at_first_white_space(line, pid_text, after_pid)) return std::nullopt;  // no second piece
  const auto pid = parse_pid(pid_text);
  if (!pid) return std::nullopt;

  ProcessInfo info;
  info.pid = *pid;
  std::string_view name, rest;
  if (split_at_first_white_space(after_pid, name, rest)) {
    info.name = std::string(name);
    info.command = std::string(trim_unicode_white_space(rest));
  } else {
    info.name = std::string(after_pid);
  }
  return info;
}

std::vector<std::string> command_tokens(std::string_view command) {
  std::vector<std::string> tokens;
  for_each_white_space_piece(command, [&](std::string_view piece) {
    const size_t slash = piece.rfind('/');
    if (slash != std::string_view::npos) piece.remove_prefix(slash + 1);
    while (strip_suffix(piece, ".exe")) {
    }
    normalize_into(piece, tokens.emplace_back());
  });
  return tokens;
}

std::vector<ProcessInfo> parse_process_list(std::string_view ps_output) {
  std::string decoded;
  if (!is_ascii(ps_output)) decoded = decode_utf8_lossy(ps_output);
  std::vector<ProcessInfo> rows;
  std::string_view rest = decoded.empty() ? ps_output : std::string_view(decoded);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (auto row = parse_process_line(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<RuleMatch> match_processes(const std::vector<ProcessInfo>& processes,
                                       const std::vector<AppRule>& rules) {
  std::vector<RuleMatch> matches;
  if (rules.empty() || processes.empty()) return matches;

  // Keys are pure functions of the texts: compute each once, not per pair.
  std::vector<ProcessKeys> keys;
  keys.reserve(processes.size());
  for (const ProcessInfo& p : processes) keys.push_back(keys_of(p));
  // Bundle identifiers of a process, read when a rule first asks for them.
  std::vector<std::optional<std::vector<std::string>>> identities(processes.size());

  for (size_t r = 0; r < rules.size(); ++r) {
    std::vector<std::string> candidates;  // the label first, then the process names
    candidates.reserve(1 + rules[r].processNames.size());
    candidates.push_back(normalize_name(rules[r].label));
    for (const std::string& n : rules[r].processNames) candidates.push_back(normalize_name(n));

    for (size_t p = 0; p < processes.size(); ++p) {
      const bool by_name = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const std::string& c) { return candidate_matches(c, keys[p]); });
      if (by_name) {
        matches.push_back({r, p, {}});  // a process matches a rule at most once
      } else if (!rules[r].bundleIds.empty()) {
        if (!identities[p]) identities[p] = process_bundle_identifiers(processes[p].pid);
        if (auto id = matching_identifier(rules[r].bundleIds, *identities[p])) matches.push_back({r, p, std::move(*id)});
      }
    }
  }
  return matches;
}

bool is_exempt_process(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return true;
  if (pid == static_cast<std::uint32_t>(getpid())) return true;
  // A rule naming our own program must not start a kill-and-relaunch loop.
  return runs_own_executable(pid);
}

bool may_act_on(std::uint32_t pid) { return !is_exempt_process(pid) && runs_for_our_user(pid); }

void scan_processes(SharedAgent& agent) {
  ProcessWatch& watch = this_thread_watch();
  watch.pass_listed = false;
  // First take up what the other process saved: its blocks, and a session it
  // started or ended since (read without the lock; a missing file changes nothing).
  (void)sync_agent(agent);
  bool expired = false;
  std::optional<PassWork> work = with_state(agent, [&](AgentState& s) -> std::optional<PassWork> {
    const TimeMs now = now_ms();
    s.lastScan = now;
    if (!s.activeSession) {
      s.lastAction = "idle";
      return std::nullopt;
    }
    if (!session_is_live(s)) {
      s.activeSession.reset();
      s.enforce = false;
      s.lastAction = "session-expired";
      expired = true;
      return std::nullopt;
    }
    return PassWork{*s.activeSession, s.appRules, s.enforce};
  });
  if (expired) (void)save_agent(agent, kPassSaveWait);
  if (!work) return;

  if (work->rules.empty()) {
    with_state(agent, [](AgentState& s) { s.lastAction = "active-no-app-rules"; });
    return;
  }

  // From here on the pass works on its copies; the lock is taken only briefly.
  const std::optional<std::vector<ProcessInfo>> listed = list_processes();
  // The window's watcher says that it scans, at both ends of every enforcing
  // pass that could list the processes (never for one that could not: then
  // the helper scans too).
  watch.pass_listed = listed && work->enforce;
  const auto mark = [&] {
    if (watch.marks_scanning && watch.pass_listed) renew_scan_mark();
  };
  mark();
  if (!listed) {
    with_state(agent, [](AgentState& s) { s.lastAction = "scan-failed"; });
    (void)save_agent(agent, kPassSaveWait);
    return;
  }
  const std::vector<ProcessInfo>& processes = *listed;
  std::vector<RuleMatch> matches = match_processes(processes, work->rules);
  // Exempt processes, the session's essential ones and other users' are
  // neither signalled, recorded nor counted.
  std::erase_if(matches, [&](const RuleMatch& m) {
    const ProcessInfo& p = processes[m.process];
    return !may_act_on(p.pid) || spare_essential(work->session.id, work->rules[m.rule], p.pid, p.name, m.identifier);
  });

  // Read while the processes live: what tells a new process on a recorded pid
  // from the one recorded.
  std::vector<TimeMs> started(matches.size(), 0);
  for (std::size_t i = 0; i < matches.size(); ++i)
    started[i] = process_start_ms(processes[matches[i].process].pid).value_or(0);

  if (work->enforce && !matches.empty()) {
    std::vector<std::uint32_t> pids;  // each once, in the order matched
    for (const RuleMatch& m : matches) {
      const std::uint32_t pid = processes[m.process].pid;
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    terminate_all(pids);
  }

  // Records go to memory; the pass's one save takes them to the log and the file.
  const std::string action = work->enforce ? "closed" : "detected";
  with_state(agent, [&](AgentState& s) {
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const RuleMatch& m = matches[i];
      const ProcessInfo& p = processes[m.process];
      // A match by identity records the identifier where a name match records the name.
      record_match(agent, s, work->session.id, work->rules[m.rule], p, m.identifier.empty() ? p.name : m.identifier,
                   started[i], action);
    }
    s.lastAction = !matches.empty() ? "matched-" + std::to_string(matches.size()) : "active-clear";
  });
  mark();
  (void)save_agent(agent, kPassSaveWait);
  mark();
}

namespace {
std::atomic<AfterPassHook> after_pass_hook{nullptr};
}  // namespace

void set_after_pass_hook(AfterPassHook hook) { after_pass_hook.store(hook); }

void start_watcher(SharedAgent agent) {
  spawn_detached_or_die([agent]() mutable {
    this_thread_watch().marks_scanning = true;
    for (;;) {
      wait_while_held();
      wait_for_next_pass(agent);
      scan_processes(agent);
      if (const AfterPassHook hook = after_pass_hook.load()) hook(agent);
    }
  });
}

void hold_watcher_while(const char* file) { watcher_hold_file.store(file, std::memory_order_relaxed); }

bool wait_for_next_pass(const SharedAgent& agent) {
  return watched_pause(agent, this_thread_watch(), kScanPeriod);
}

}  // namespace quillaven
