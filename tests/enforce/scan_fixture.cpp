/*
 * Builds the fixtures the scanner tests share: sessions, rules, states and events filled in field
 * by field, the saved state and event log read back from the current home, and real sleeping
 * processes and app bundles on disk. Dummy copies /bin/sleep under a random name and starts it at
 * once, so ps lists it under that name. ScopedEnv records a variable's value when built and
 * restores or removes it when destroyed.
 */
#include "scan_fixture.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "core/agent_mode.h"
#include "core/store.h"
#include "sys/process.h"

namespace quillaven::test {

FocusSession live_session(const std::string& id, std::optional<std::string> force_level) {
  FocusSession s;
  s.id = id;
  s.sceneName = "Deep Work";
  s.forceLevel = std::move(force_level);
  s.startAt = now_ms();
  // 10 * 60 * 1000 = 600000 ms past the start.
  s.endAt = s.startAt + 10 * 60 * 1000;
  return s;
}

AppRule rule(const std::string& label, std::vector<std::string> process_names) {
  AppRule r;
  r.label = label;
  r.processNames = std::move(process_names);
  return r;
}

AgentState state_with(const FocusSession& session, std::vector<AppRule> rules) {
  AgentState s;
  s.activeSession = session;
  s.appRules = std::move(rules);
  s.enforce = should_enforce_apps(s.activeSession);
  s.lastAction = "session-synced";
  return s;
}

DistractionEvent event(const std::string& session_id, const std::string& label, std::uint32_t pid,
                       const std::string& id) {
  DistractionEvent e;
  e.id = id;
  e.sessionId = session_id;
  e.targetType = "app";
  e.targetName = label;
  e.rawValue = label;
  e.pid = pid;
  e.action = "detected";
  e.createdAt = iso_like_now();  // recorded now: after the processes a test started
  return e;
}

std::vector<std::string> event_log_lines() {
  std::vector<std::string> lines;
  std::ifstream in(event_log_file());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool state_saved() { return fs::exists(state_file()); }

AgentState saved_state() { return parse_agent_state(read_text(state_file())); }

std::string unique_name(const std::string& prefix) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // sizeof alphabet counts the terminating NUL, so the top index is sizeof - 2 = 35, the last
  // digit; using sizeof - 1 could pick the NUL.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string name = prefix;
  // "qv-dummy-" has 9 characters, so with six more the name is 15 long.
  for (int i = 0; i < 6; ++i) name += alphabet[pick(rd)];
  return name;
}

fs::path copy_sleep(const fs::path& dir, const std::string& name) {
  const fs::path target = dir / name;
  // With default options copy_file throws if the target already exists, so each name in a
  // directory must be new.
  fs::copy_file("/bin/sleep", target);
  // owner_all replaces the permissions, leaving the copy readable, writable and executable by its
  // owner only.
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

// Members start in declaration order (dir, name, process), so the folder exists and name is set
// before the copy is made and run.
Dummy::Dummy(std::string n) : name(std::move(n)), process({copy_sleep(dir.path, name).string(), "60"}, {}) {}

std::string info_plist_xml(const std::string& identifier) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>app</string>"
         "<key>CFBundleIdentifier</key><string>" + identifier + "</string></dict></plist>\n";
}

fs::path make_bundle(const fs::path& dir, const std::string& name, const std::optional<std::string>& info) {
  const fs::path bundle = dir / (name + ".app");
  fs::create_directories(bundle / "Contents" / "MacOS");
  if (info) {
    const fs::path xml = bundle / "Contents" / "Info.xml";
    write_file(xml, *info);
    ProcessOptions quiet;
    quiet.capture_stdout = true;
    quiet.capture_stderr = true;
    // The XML file is removed whether or not plistutil succeeds, before a failure is thrown.
    const ProcessResult made = run_process(
        {"plistutil", "-i", xml.string(), "-o", (bundle / "Contents" / "Info.plist").string(), "-f", "bin"}, quiet);
    fs::remove(xml);
    if (!made.success()) throw std::runtime_error("plistutil failed (scripts/setup installs libplist-utils)");
  }
  return bundle;
}

AgentState snapshot(const SharedAgent& agent) {
  // Returning s by value from the lambda makes the copy while with_state is running it.
  return with_state(agent, [](AgentState& s) { return s; });
}

ScopedEnv::ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
  // old stays empty when the variable was unset, so the destructor unsets it rather than setting
  // it to an empty string.
  if (const char* v = std::getenv(name.c_str())) old = v;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old) {
    setenv(name.c_str(), old->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace quillaven::test
