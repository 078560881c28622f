#include "core/store.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/agent_mode.h"
#include "sys/files.h"
#include "sys/text.h"

namespace quillaven {

namespace fs = std::filesystem;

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

void make_state_dir() {
  std::error_code ec;
  fs::create_directories(state_dir(), ec);
}

}  // namespace

AgentState load_state() {
  AgentState state;
  std::string text;
  if (read_file(state_file(), text) && is_valid_utf8(text)) {
    try {
      state = parse_agent_state(text);
    } catch (const JsonReadError&) {
      state = AgentState{};
    }
  }
  if (state.activeSession && now_ms() >= state.activeSession->endAt) state.activeSession.reset();
  state.enforce = should_enforce_apps(state.activeSession);
  return state;
}

void save_state(const AgentState& state) {
  make_state_dir();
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
  // One write on an O_APPEND descriptor: both processes append whole lines.
  const int fd = ::open(event_log_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

}  // namespace quillaven
