// Where the agent keeps its state and event log, and how they are read and written.
// None of these report failure: an unreadable state file gives the default state,
// a failed write is dropped.
//
// Two processes (the window and the helper) keep a copy of the state each and
// save it to the same file. Every write is a read-merge-write under an advisory
// lock beside the state file, so that neither loses what the other saved; no
// write goes ahead without that lock (a holder that keeps it is waited for):
// - events are united by id (oldest first; the newest 200, and an abandon's
//   one more from its own save until the next save);
// - the session, scene, rules and `enforce` are those of the most recent
//   deliberate change (a push, stop, complete or abandon), told by the state's
//   revision: a copy whose revision is older than the file's takes the file's.
//   A change's revision is past every copy's and at least the clock's
//   milliseconds, so one made after the file was deleted or replaced by an
//   older copy still outranks what either process holds in memory;
// - the session clock is the earliest anchor that fits the merged session, or
//   one taken now (core/session_clock.h), so both processes measure it alike;
// - `lastAction` and `lastScan` are the saver's own.
// An ordinary save never writes a session past its end (by its session
// clock), so an expiry by either process is never undone either.
#pragma once

#include <filesystem>

#include "core/records.h"

namespace quillaven {

std::filesystem::path home_dir();
std::filesystem::path state_dir();
std::filesystem::path state_file();
std::filesystem::path event_log_file();
std::filesystem::path launch_agent_file();

AgentState load_state();

// Saves `state`, merged with what the file holds; `state` becomes what was
// written. Callers hold the SharedAgent lock.
void save_state(AgentState& state);
inline void save_state(AgentState&& state) { save_state(state); }

// Saves a deliberate change of the session (push, stop, complete, abandon):
// its session fields win over the file's and its revision becomes the newest.
void save_session_change(AgentState& state);

// Takes up what the other process saved (merged as a save would, without
// writing). False, with `state` unchanged, when the file is missing or unreadable.
bool sync_state(AgentState& state);

// Records one event that the caller has just pushed onto its state's `events`:
// appended to the event log and added to the state file at once. An event that
// the other process already recorded (the same session, target and pid among
// the file's events) is neither logged nor kept: the next merge drops it from
// the caller's list.
void append_event(const DistractionEvent& event);

// Clears what saves of the state file and the LaunchAgent left behind when
// their process was killed mid-write. Run once as a process starts.
void remove_interrupted_saves();

}  // namespace quillaven
