#include "core/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_set>

#include "core/agent_mode.h"
#include "core/session_clock.h"
#include "sys/files.h"
#include "sys/text.h"

namespace quillaven {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path home_dir() {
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

// Long enough for any save of the other process (one read and one write of a
// small file), short enough never to hold up enforcement for long.
constexpr auto kLockWait = 2s;

void make_state_dir() { (void)make_private_dir(state_dir()); }

// Serialises read-merge-write between the two processes. A holder that does
// not let go within kLockWait (stopped, or the file system stalls) is waited
// for again, and again: a save without the lock could rename an older copy of
// the session over a newer one. A lock file that cannot be opened at all has
// no holder to wait for; the save then goes ahead alone.
FileLock lock_state() {
  for (bool said = false;;) {
    FileLock lock = lock_file(state_dir() / "agent-state.lock", kLockWait);
    if (!lock.busy) return lock;
    if (!said) {
      std::fprintf(stderr, "[Quillaven] the state lock is held for more than 2 s; still waiting for it\n");
      std::fflush(stderr);
      said = true;
    }
  }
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
  // saves run under the agent lock several times a minute, and what a power
  // cut could cost (a session the extension pushes again) is not worth
  // stalling every reader of the state for milliseconds.
  (void)replace_file(state_file(), text);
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

std::uint64_t created_order(const DistractionEvent& e) { return created_at_ms(e); }

// `mine` becomes the union by id of both lists, oldest first (by creation time;
// the file's first among equals), trimmed to the newest `keep`.
void unite_events(std::vector<DistractionEvent>& mine, const std::vector<DistractionEvent>& theirs,
                  std::size_t keep = kEventsKept) {
  std::vector<DistractionEvent> united;
  united.reserve(theirs.size() + mine.size());
  std::unordered_set<std::string> seen;
  {
    std::lock_guard lock(dropped_mutex);
    const auto add = [&](const std::vector<DistractionEvent>& list) {
      for (const DistractionEvent& e : list)
        if (!dropped_ids.contains(e.id) && seen.insert(e.id).second) united.push_back(e);
    };
    add(theirs);
    add(mine);
  }
  std::stable_sort(united.begin(), united.end(), [](const DistractionEvent& a, const DistractionEvent& b) {
    return created_order(a) < created_order(b);
  });
  if (united.size() > keep)
    united.erase(united.begin(), united.begin() + static_cast<std::ptrdiff_t>(united.size() - keep));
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

// A match of the same session, rule and pid among all the file's app events:
// one app may have more processes than any fixed window of recent events.
bool recorded_already(const AgentState& file, const DistractionEvent& event) {
  return std::any_of(file.events.begin(), file.events.end(), [&](const DistractionEvent& e) {
    return e.targetType == "app" && e.pid == event.pid && e.sessionId == event.sessionId &&
           e.targetName == event.targetName;
  });
}

// The revision of a new session change: past both copies', and at least the
// clock's, so that a change made after the state file was deleted or replaced
// by an older one still outranks every copy a process holds in memory.
std::uint64_t next_revision(const AgentState& mine, const std::optional<AgentState>& file) {
  const std::uint64_t past = std::max(mine.revision, file ? file->revision : 0) + 1;
  const TimeMs now = now_ms();
  return std::max(past, now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

}  // namespace

AgentState load_state() {
  AgentState state = read_state_file().value_or(AgentState{});
  state.sessionClock = merged_session_clock(state.activeSession, state.sessionClock, std::nullopt, read_clocks());
  if (state.activeSession && !session_is_live(state)) state.activeSession.reset();
  state.enforce = should_enforce_apps(state);
  return state;
}

void save_state(AgentState& state) {
  make_state_dir();
  const FileLock lock = lock_state();
  // An unreadable file is written over with what this process has.
  if (const auto file = read_state_file()) merge_from(state, *file, /*at_save=*/true);
  // An ordinary save never writes back a session that has ended: whichever
  // process expired it, it stays expired.
  if (state.activeSession && !session_is_live(state)) {
    state.activeSession.reset();
    state.enforce = false;
  }
  write_state(state);
}

void save_session_change(AgentState& state) {
  make_state_dir();
  const FileLock lock = lock_state();
  const auto file = read_state_file();
  // The change's own events (an abandon's) are kept even past the cap; the
  // next ordinary save trims them.
  if (file) unite_events(state.events, file->events, std::max(kEventsKept, state.events.size()));
  state.revision = next_revision(state, file);
  write_state(state);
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
  std::string line;
  try {
    line = dump_compact(to_json(event)) + "\n";
  } catch (...) {
    return;
  }
  const FileLock lock = lock_state();
  // Both processes scan: the first to record a block keeps it, the other's
  // record of the same block goes nowhere.
  std::optional<AgentState> file = read_state_file();
  if (file) {
    const bool same_id = std::any_of(file->events.begin(), file->events.end(),
                                     [&](const DistractionEvent& e) { return e.id == event.id; });
    if (same_id) return;
    if (event.targetType == "app" && recorded_already(*file, event)) {
      drop_event(event.id);
      return;
    }
  }
  // One write on an O_APPEND descriptor: both processes append whole lines.
  const int fd = open_private_append(event_log_file());
  if (fd >= 0) {
    write_all(fd, line);
    ::close(fd);
  }
  // Into the file at once, so the other process sees it as recorded.
  if (file) {
    // A block's record trims the list; an abandon's is kept past the cap
    // until the next save.
    const std::size_t keep = event.targetType == "app" ? kEventsKept : file->events.size() + 1;
    std::vector<DistractionEvent> one{event};
    unite_events(file->events, one, std::max(kEventsKept, keep));
    write_state(*file);
  }
}

}  // namespace quillaven
