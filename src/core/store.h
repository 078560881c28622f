// Where the agent keeps its state and event log, and how they are read and written.
// None of these report failure: an unreadable state file gives the default state,
// a failed write is dropped.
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
// Callers hold the SharedAgent lock, so that what is written is what was just changed.
void save_state(const AgentState& state);
void append_event(const DistractionEvent& event);

// Clears what saves of the state file and the LaunchAgent left behind when
// their process was killed mid-write. Run once as a process starts.
void remove_interrupted_saves();

}  // namespace quillaven
