// Where the agent keeps its state and event log, and how they are read and written.
// None of these report failure: an unreadable state file gives the default state,
// a failed write is dropped, a save that found the lock busy is kept and tried again.
//
// Two processes (the window and the helper) keep a copy of the state each and
// save it to the same file. Every write is a read-merge-write under an advisory
// lock beside the state file, so that neither loses what the other saved; no
// write goes ahead without that lock (only a lock file that cannot be opened or
// locked at all lets a save go ahead alone):
// - events are united by id, in the order they were recorded (the file's
//   first among those recorded at the same time), and the 200 most recently
//   recorded are kept, whatever their createdAt says after a clock was set back;
// - the session, scene, rules and `enforce` are those of the most recent
//   deliberate change (a push, stop, complete or abandon), told by the state's
//   revision: a copy whose revision is older than the file's takes the file's.
//   A change's revision is past every copy's and at least the clock's
//   milliseconds, so one made after the file was deleted or replaced by an
//   older copy still outranks what either process holds in memory; a change
//   not yet saved outranks the file when it is saved;
// - the session clock is the earliest anchor that fits the merged session, or
//   one taken now (core/session_clock.h), so both processes measure it alike;
// - `lastAction` and `lastScan` are the saver's own.
// An ordinary save never writes a session past its end (by its session
// clock), so an expiry by either process is never undone either. A block is recorded once: a record of the
// same session, rule and pid whose process started no later than that record
// was made is the same block, whichever process made it.
//
// Locks, in the order they are taken (never the other way round):
// 1. a process's `saving` mutex (shared_agent.h): one save of the process at a
//    time, waited for at most the caller's wait;
// 2. the file lock: the read-merge-write of the state file and the event log's
//    new lines, waited for at most the caller's wait (kLockWait for passes and
//    turns), then the save is kept (savePending) and tried again in the
//    background, at the next pass and at the next change;
// 3. the agent's mutex: memory only, taken briefly for the copy a save writes
//    and for taking up what it read. Nobody waits for 1 or 2 while holding it,
//    and nothing under it reads or writes a file.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/records.h"
#include "core/shared_agent.h"

namespace quillaven {

// Long enough for any save of the other process (one read and one write of a
// small file), short enough never to hold up enforcement for long.
inline constexpr std::chrono::milliseconds kLockWait{2000};

std::filesystem::path home_dir();
std::filesystem::path state_dir();
std::filesystem::path state_file();
std::filesystem::path event_log_file();
std::filesystem::path launch_agent_file();

// Reads HOME once for the rest of the process; run in main before any thread
// starts. Until then (in tests) every call reads the environment anew.
void fix_home_dir();

AgentState load_state();

// Saves `state`, merged with what the file holds; `state` becomes what was
// written. False, with nothing written and `state` unchanged, when another
// holder kept the lock for all of `wait`.
bool save_state(AgentState& state, std::chrono::milliseconds wait = kLockWait);
inline bool save_state(AgentState&& state) { return save_state(state); }

// Saves a deliberate change of the session (push, stop, complete, abandon):
// its session fields win over the file's and its revision becomes the newest.
bool save_session_change(AgentState& state, std::chrono::milliseconds wait = kLockWait);

// Takes up what the other process saved (merged as a save would, without
// writing). False, with `state` unchanged, when the file is missing or unreadable.
bool sync_state(AgentState& state);

// Records one event that the caller has just pushed onto its state's `events`:
// appended to the event log and added to the state file at once (the log alone
// when the lock stays busy for kLockWait). An event that the other process
// already recorded (the same block among the file's events) is neither logged
// nor kept: the next merge drops it from the caller's list.
void append_event(const DistractionEvent& event);

// Clears what saves of the state file and the LaunchAgent left behind when
// their process was killed mid-write. Run once as a process starts.
void remove_interrupted_saves();

// ---- The process's shared state ----

// sync_state for the shared state: the file is read without the agent's lock.
bool sync_agent(const SharedAgent& agent);

// With the agent's lock held: the state's session was just changed on
// purpose. Its revision moves past every one seen, and its next save makes it
// win over the file's.
void mark_session_change(const SharedAgent& agent, AgentState& state);

// With the agent's lock held: pushes `event` onto the state's list (the 200
// most recent kept) and queues it for the event log, which it reaches with the
// next save (or at once, without the lock, when that save finds it busy).
// `process_start` is the start time of the process it names, 0 for none.
void keep_event(const SharedAgent& agent, AgentState& state, DistractionEvent event, TimeMs process_start = 0);

// True when `recorded` stands for the same block as a record of `event`'s
// session, rule and pid about a process started at `process_start` (0: unknown,
// then any such record).
bool same_block(const DistractionEvent& recorded, const DistractionEvent& event, TimeMs process_start);

// Saves the shared state as it is now; never called with the agent's lock
// held. Waits at most `wait` (for another save of this process, then for the
// file lock). True when the file holds the state as of the call; false when
// the save was kept: it is then tried again in the background until it is done.
bool save_agent(const SharedAgent& agent, std::chrono::milliseconds wait = kLockWait);

// With the agent's lock held: true while the file lacks what memory holds.
bool save_pending(const SharedAgent& agent);

}  // namespace quillaven
