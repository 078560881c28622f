// Helpers shared by the scanner tests: sessions, rules and states in a few words,
// the saved files read back, and distinctive names for real test processes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/shared_agent.h"
#include "support/testkit.h"

namespace quillaven::test {

// A session that is live for another ten minutes.
FocusSession live_session(const std::string& id, std::optional<std::string> force_level);

AppRule rule(const std::string& label, std::vector<std::string> process_names = {});

// A state with a live session; enforce is set as the bridge would set it.
AgentState state_with(const FocusSession& session, std::vector<AppRule> rules);

DistractionEvent event(const std::string& session_id, const std::string& label, std::uint32_t pid,
                       const std::string& id = "event-old");

// The lines of events.jsonl under the current HOME (none when it is missing).
std::vector<std::string> event_log_lines();
bool state_saved();
AgentState saved_state();

// "prefix" followed by six random lower-case letters and digits.
std::string unique_name(const std::string& prefix);

// Copies /bin/sleep into dir under name, ready to run.
fs::path copy_sleep(const fs::path& dir, const std::string& name);

// A sleeping copy of sleep, started at once under a name nothing else on the
// machine carries (it fits ps's 15-character accounting name). Killed at the end.
struct Dummy {
  TempDir dir;
  std::string name;
  Background process;
  explicit Dummy(std::string name = unique_name("qv-dummy-"));
};

// An application bundle folder `dir`/`name`.app whose Contents/Info.plist is
// `info` written as a binary property list by plistutil, as real apps ship it
// (nothing is written when `info` is nullopt). `info` is the XML form; see
// info_plist_xml.
fs::path make_bundle(const fs::path& dir, const std::string& name, const std::optional<std::string>& info);

// The XML of an Info.plist that names its bundle `identifier`.
std::string info_plist_xml(const std::string& identifier);

// A copy of the agent's state, taken under its lock.
AgentState snapshot(const SharedAgent& agent);

// Sets an environment variable for the scope's life.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace quillaven::test
