#include "core/store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/agent_mode.h"
#include "core/session_clock.h"
#include "sys/files.h"
#include "sys/text.h"
#include "sys/threads.h"

namespace quillaven {

namespace fs = std::filesystem;

namespace {
// HOME as main fixed it before the threads started; empty until then.
fs::path fixed_home;
}  // namespace

fs::path home_dir() {
  if (!fixed_home.empty()) return fixed_home;
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) return fs::path(".");
  return fs::path(home);
}

fs::path state_dir() { return home_dir() / "Library" / "Application Support" / "Quillaven"; }
fs::path state_file() { return state_dir() / "agent-state.json"; }
fs::path event_log_file() { return state_dir() / "events.jsonl"; }
fs::path launch_agent_file() {
  return home_dir() / "Library" / "LaunchAgents" / "com.quillaven.helper.plist";
}

namespace {

void make_state_dir() { (void)make_private_dir(state_dir()); }

// The lock between the two processes' read-merge-writes: `busy` when a holder
// kept it for all of `wait`. The first such time is said on standard error.
FileLock lock_state(std::chrono::milliseconds wait) {
  FileLock lock = lock_file(state_dir() / "agent-state.lock", wait);
  static std::atomic<bool> said{false};
  if (lock.busy && !said.exchange(true)) {
    std::fprintf(stderr,
                 "[Quillaven] the state lock is held by another holder; saves are kept and tried again\n");
    std::fflush(stderr);
  }
  return lock;
}

// The file as written, without the adjustments of load_state; nullopt when
// missing or unreadable.
std::optional<AgentState> read_state_file() {
  std::string text;
  if (!read_file(state_file(), text) || !is_valid_utf8(text)) return std::nullopt;
  try {
    return parse_agent_state(text);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

void write_state(const AgentState& state) {
  std::string text;
  try {
    text = dump_indented(to_json(state));
  } catch (...) {
    return;
  }
  // Replaced through a temporary file, so the other process never reads half a
  // state and a crash mid-save leaves the old one or the new one. No fsync:
  // saves run several times a minute, and what a power cut could cost (a
  // session the extension pushes again) is not worth milliseconds per save.
  (void)replace_file(state_file(), text);
}

void log_line(const DistractionEvent& event) {
  std::string line;
  try {
    line = dump_compact(to_json(event)) + "\n";
  } catch (...) {
    return;
  }
  // One write on an O_APPEND descriptor: both processes append whole lines.
  const int fd = open_private_append(event_log_file());
  if (fd >= 0) {
    write_all(fd, line);
    ::close(fd);
  }
}

// Ids of events this process recorded that the other process had recorded
// first (the same block): they are dropped wherever lists are merged.
std::mutex dropped_mutex;
std::unordered_set<std::string> dropped_ids;

void drop_event(const std::string& id) {
  std::lock_guard lock(dropped_mutex);
  // Each id matters only until this process's next merge; bounded for a
  // process that never merges.
  if (dropped_ids.size() >= 256) dropped_ids.clear();
  dropped_ids.insert(id);
}

// `mine` becomes the union by id of both lists in recording order, the 200
// most recent kept. Each list is in its own recording order; an event only
// `mine` holds goes after the one it followed there and after the file's own
// events created no later than it, so the two processes' records interleave
// by time while a record made after the clock was set back stays the newest.
void unite_events(std::vector<DistractionEvent>& mine, const std::vector<DistractionEvent>& theirs) {
  std::unordered_set<std::string> dropped;
  {
    std::lock_guard lock(dropped_mutex);
    dropped = dropped_ids;
  }
  std::unordered_map<std::string, std::size_t> their_index;
  for (std::size_t i = 0; i < theirs.size(); ++i) their_index.emplace(theirs[i].id, i);
  std::unordered_set<std::string> my_ids;
  for (const DistractionEvent& e : mine) my_ids.insert(e.id);

  std::vector<DistractionEvent> united;
  united.reserve(theirs.size() + mine.size());
  const auto add = [&](const DistractionEvent& e) {
    if (!dropped.contains(e.id)) united.push_back(e);
  };
  std::size_t next = 0;  // the first of theirs not yet added
  for (const DistractionEvent& e : mine) {
    if (const auto at = their_index.find(e.id); at != their_index.end()) {
      for (; next <= at->second; ++next) add(theirs[next]);
      continue;
    }
    for (; next < theirs.size() && !my_ids.contains(theirs[next].id) &&
           created_at_ms(theirs[next]) <= created_at_ms(e);
         ++next)
      add(theirs[next]);
    add(e);
  }
  for (; next < theirs.size(); ++next) add(theirs[next]);
  if (united.size() > kEventsKept)
    united.erase(united.begin(), united.begin() + static_cast<std::ptrdiff_t>(united.size() - kEventsKept));
  mine = std::move(united);
}

// Merges the file's state into `mine`. The file's session fields are taken
// when they come from a newer deliberate change; at a sync also from the same
// one (the file may then hold a copy that another tool wrote, or one the other
// process expired), while a save keeps its own (the caller may have just
// expired it).
void merge_from(AgentState& mine, const AgentState& file, bool at_save) {
  const bool take_file = file.revision > mine.revision || (!at_save && file.revision == mine.revision);
  if (take_file) {
    mine.activeSession = file.activeSession;
    mine.scene = file.scene;
    mine.appRules = file.appRules;
    mine.revision = file.revision;
  }
  mine.sessionClock = merged_session_clock(mine.activeSession, mine.sessionClock, file.sessionClock, read_clocks());
  if (take_file) mine.enforce = should_enforce_apps(mine);
  unite_events(mine.events, file.events);
}

// The revision of a new session change: past both copies', and at least the
// clock's, so that a change made after the state file was deleted or replaced
// by an older one still outranks every copy a process holds in memory.
std::uint64_t next_revision(std::uint64_t mine, std::uint64_t file) {
  const std::uint64_t past = std::max(mine, file) + 1;
  const TimeMs now = now_ms();
  return std::max(past, now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

// How much of the event log's end is read for blocks that the other process
// logged while its save could not reach the state file: a few hundred lines.
constexpr std::size_t kLogTailBytes = 64 * 1024;

// The events of the log's last lines. The first line may be cut by the tail:
// it does not parse and is skipped, like any damaged line.
std::vector<DistractionEvent> recently_logged() {
  std::string tail;
  if (!read_file_tail(event_log_file(), kLogTailBytes, tail)) return {};
  std::vector<DistractionEvent> events;
  std::string_view rest(tail);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty()) continue;
    try {
      events.push_back(distraction_event_from_json(parse_json_strict(line)));
    } catch (...) {
    }
  }
  return events;
}

// What becomes of fresh records at a save.
struct Unrecorded {
  std::vector<const RecordedEvent*> to_log;
  // The other process logged the same block first, but its state file does
  // not have it yet: our record (by id) gives way to theirs, so that both
  // processes end up holding the one record.
  std::vector<std::pair<std::string, DistractionEvent>> adopted;
};

// The events of `fresh` that neither the file nor the log's end hold as the
// same block already recorded by the other process; those they do are
// dropped everywhere (taken up from the log under the other's id).
Unrecorded not_recorded(const std::vector<RecordedEvent>& fresh, const std::optional<AgentState>& file) {
  Unrecorded out;
  std::optional<std::vector<DistractionEvent>> logged;  // read at the first need
  for (const RecordedEvent& r : fresh) {
    const auto same = [&](const DistractionEvent& e) {
      return e.id != r.event.id && same_block(e, r.event, r.process_start);
    };
    if (file && std::any_of(file->events.begin(), file->events.end(), same)) {
      drop_event(r.event.id);
      continue;
    }
    if (!logged) logged = recently_logged();
    if (const auto theirs = std::find_if(logged->begin(), logged->end(), same); theirs != logged->end()) {
      drop_event(r.event.id);
      out.adopted.emplace_back(r.event.id, *theirs);
      continue;
    }
    out.to_log.push_back(&r);
  }
  return out;
}

// Puts the other process's records in place of ours (a list that holds theirs
// already just loses ours).
void adopt(std::vector<DistractionEvent>& events,
           const std::vector<std::pair<std::string, DistractionEvent>>& adopted) {
  for (const auto& [mine, theirs] : adopted) {
    const auto at = std::find_if(events.begin(), events.end(), [&](const DistractionEvent& e) { return e.id == mine; });
    if (at == events.end()) continue;
    if (std::any_of(events.begin(), events.end(), [&](const DistractionEvent& e) { return e.id == theirs.id; })) {
      events.erase(at);
    } else {
      *at = theirs;
    }
  }
}

// Logs what of `fresh` is not recorded yet, as `file` and the log's end show,
// and returns the records that give way to the other process's.
std::vector<std::pair<std::string, DistractionEvent>> log_unrecorded(const std::vector<RecordedEvent>& fresh,
                                                                     const std::optional<AgentState>& file) {
  Unrecorded unrecorded = not_recorded(fresh, file);
  for (const RecordedEvent* r : unrecorded.to_log) log_line(r->event);
  return std::move(unrecorded.adopted);
}

// One read-merge-write of `state` with the lock taken (or none to be had),
// the `fresh` events logged on the way. False when the lock stayed busy.
bool write_merged(AgentState& state, bool session_change, const std::vector<RecordedEvent>& fresh,
                  std::chrono::milliseconds wait) {
  make_state_dir();
  const FileLock lock = lock_state(wait);
  if (lock.busy) return false;
  const std::optional<AgentState> file = read_state_file();
  adopt(state.events, log_unrecorded(fresh, file));
  if (session_change) {
    // Unsaved changes of the session win over the file's.
    if (file) unite_events(state.events, file->events);
    state.revision = next_revision(state.revision, file ? file->revision : 0);
  } else {
    // An unreadable file is written over with what this process has.
    if (file) merge_from(state, *file, /*at_save=*/true);
    // An ordinary save never writes back a session that has ended: whichever
    // process expired it, it stays expired.
    if (state.activeSession && !session_is_live(state)) {
      state.activeSession.reset();
      state.enforce = false;
    }
  }
  write_state(state);
  return true;
}

// The log needs no lock: records reach it at once, checked against the file
// and the log as they read, and the state file with a later save.
void log_without_lock(const SharedAgent& agent, const std::vector<RecordedEvent>& fresh) {
  if (fresh.empty()) return;
  make_state_dir();
  const auto adopted = log_unrecorded(fresh, read_state_file());
  if (!adopted.empty()) with_state(agent, [&](AgentState& s) { adopt(s.events, adopted); });
}

// The background retry of kept saves: one thread per process while any is kept.
void retry_saves(const SharedAgent& agent) {
  for (;;) {
    const bool more = with_state(agent, [&](AgentState&) {
      const bool kept = save_pending(agent);
      if (!kept) agent.inner->retrying = false;
      return kept;
    });
    if (!more) return;
    if (!save_agent(agent)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void keep_trying(const SharedAgent& agent) {
  const bool start = with_state(agent, [&](AgentState&) { return !std::exchange(agent.inner->retrying, true); });
  if (!start) return;
  if (!spawn_detached([agent] { retry_saves(agent); }))
    with_state(agent, [&](AgentState&) { agent.inner->retrying = false; });  // the next pass or change retries
}

}  // namespace

void fix_home_dir() { fixed_home = home_dir(); }

AgentState load_state() {
  AgentState state = read_state_file().value_or(AgentState{});
  state.sessionClock = merged_session_clock(state.activeSession, state.sessionClock, std::nullopt, read_clocks());
  if (state.activeSession && !session_is_live(state)) state.activeSession.reset();
  state.enforce = should_enforce_apps(state);
  return state;
}

bool save_state(AgentState& state, std::chrono::milliseconds wait) {
  AgentState copy = state;
  if (!write_merged(copy, /*session_change=*/false, {}, wait)) return false;
  state = std::move(copy);
  return true;
}

bool save_session_change(AgentState& state, std::chrono::milliseconds wait) {
  AgentState copy = state;
  if (!write_merged(copy, /*session_change=*/true, {}, wait)) return false;
  state = std::move(copy);
  return true;
}

bool sync_state(AgentState& state) {
  const auto file = read_state_file();
  if (!file) return false;
  merge_from(state, *file, /*at_save=*/false);
  return true;
}

void remove_interrupted_saves() {
  remove_abandoned_temporaries(state_file());
  remove_abandoned_temporaries(launch_agent_file());
}

void append_event(const DistractionEvent& event) {
  make_state_dir();
  const FileLock lock = lock_state(kLockWait);
  // Both processes scan: the first to record a block keeps it, the other's
  // record of the same block goes nowhere.
  std::optional<AgentState> file = read_state_file();
  if (file && std::any_of(file->events.begin(), file->events.end(),
                          [&](const DistractionEvent& e) { return e.id == event.id; }))
    return;
  if (not_recorded({RecordedEvent{event, 0}}, file).to_log.empty()) return;
  log_line(event);
  // Into the file at once, so the other process sees it as recorded.
  if (file && !lock.busy) {
    unite_events(file->events, {event});
    write_state(*file);
  }
}

bool same_block(const DistractionEvent& recorded, const DistractionEvent& event, TimeMs process_start) {
  return recorded.targetType == "app" && event.targetType == "app" && recorded.pid == event.pid &&
         recorded.sessionId == event.sessionId && recorded.targetName == event.targetName &&
         (process_start == 0 || process_start <= created_at_ms(recorded));
}

bool sync_agent(const SharedAgent& agent) {
  const auto file = read_state_file();
  if (!file) return false;
  with_state(agent, [&](AgentState& s) { merge_from(s, *file, /*at_save=*/false); });
  return true;
}

void mark_session_change(const SharedAgent& agent, AgentState& state) {
  state.revision = next_revision(state.revision, 0);
  ++agent.inner->session_changes;
}

void keep_event(const SharedAgent& agent, AgentState& state, DistractionEvent event, TimeMs process_start) {
  agent.inner->unlogged.push_back(RecordedEvent{event, process_start});
  state.events.push_back(std::move(event));
  if (state.events.size() > kEventsKept)
    state.events.erase(state.events.begin(),
                       state.events.begin() + static_cast<std::ptrdiff_t>(state.events.size() - kEventsKept));
}

bool save_pending(const SharedAgent& agent) {
  const SharedAgent::Inner& in = *agent.inner;
  return in.saves_done < in.saves_wanted || !in.unlogged.empty();
}

namespace {

bool save_agent_once(const SharedAgent& agent, std::chrono::milliseconds wait);

}  // namespace

bool save_agent(const SharedAgent& agent, std::chrono::milliseconds wait) {
  try {
    return save_agent_once(agent, wait);
  } catch (...) {
    // A save that failed half-way may have taken records from the queue of the
    // log: the state is poisoned as a fault under the agent's lock would be,
    // so that the process ends rather than living on without them.
    std::lock_guard lock(agent.inner->mutex);
    agent.inner->poisoned = true;
    throw;
  }
}

namespace {

bool save_agent_once(const SharedAgent& agent, std::chrono::milliseconds wait) {
  SharedAgent::Inner& in = *agent.inner;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::uint64_t wanted = with_state(agent, [&](AgentState&) { return ++in.saves_wanted; });
  std::unique_lock saving(in.saving, std::defer_lock);
  if (!saving.try_lock_until(deadline)) {
    // Another save of this process is stalled: the records reach the log now.
    log_without_lock(agent, with_state(agent, [&](AgentState&) { return std::exchange(in.unlogged, {}); }));
    keep_trying(agent);
    return false;
  }
  struct Copy {
    bool done = false;
    AgentState state;
    std::uint64_t wanted = 0, changes = 0;
    bool session_change = false;
    std::vector<RecordedEvent> fresh;
  };
  Copy copy = with_state(agent, [&](AgentState& s) {
    Copy none;
    none.done = true;
    if (in.saves_done >= wanted && in.unlogged.empty()) return none;
    return Copy{false, s, in.saves_wanted, in.session_changes, in.session_changes > in.session_changes_saved,
                std::exchange(in.unlogged, {})};
  });
  if (copy.done) return true;
  const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
  if (!write_merged(copy.state, copy.session_change, copy.fresh, left)) {
    log_without_lock(agent, copy.fresh);
    saving.unlock();
    keep_trying(agent);
    return false;
  }
  saving.unlock();
  with_state(agent, [&](AgentState& s) {
    unite_events(s.events, copy.state.events);
    if (in.session_changes == copy.changes) {
      // No change since the copy: memory follows what was written.
      if (copy.state.revision >= s.revision) {
        s.activeSession = copy.state.activeSession;
        s.scene = copy.state.scene;
        s.appRules = copy.state.appRules;
        s.revision = copy.state.revision;
        s.enforce = copy.state.enforce;
      }
      in.session_changes_saved = copy.changes;
    } else {
      // A newer change waits for its own save, which must outrank this one.
      s.revision = std::max(s.revision, copy.state.revision + 1);
    }
    in.saves_done = std::max(in.saves_done, copy.wanted);
  });
  return true;
}

}  // namespace

}  // namespace quillaven
