// Helpers of the quit-protection tests: fake bundles, the project's own
// launchctl/open stand-ins with their state in a throw-away folder, and the
// clean-up of every process those stand-ins started.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/testkit.h"

namespace quillaven::test {

// Creates bundle/Contents/MacOS/quillaven-desktop (an executable sh script with
// the given body) and returns that program's path.
fs::path make_fake_bundle(const fs::path& bundle, const std::string& sh_body = "exit 0\n");

// The folder of the project's launchctl and open stand-ins.
fs::path standin_bin();

// A process's state letter and parent, from /proc/<pid>/stat; nullopt when it
// is gone.
struct ProcStat {
  char state = '?';
  pid_t parent = -1;
};
std::optional<ProcStat> proc_stat(pid_t pid);
// True while the process exists and is not a zombie.
bool alive(pid_t pid);

// Live processes (zombies excluded) whose executable or any argument lies below
// dir (plain prefix of the path text).
std::vector<pid_t> processes_under(const fs::path& dir);
// SIGKILLs them until none is left (or 5 s pass); returns how many were found.
size_t kill_processes_under(const fs::path& dir);

// The project's stand-ins first on PATH, their state in a fresh folder. At the
// end every job they loaded is booted out, and whatever is left of the
// supervisors, jobs and opened programs (all named below `owned`) is killed.
struct ProjectStandIns {
  TempDir state;
  std::vector<fs::path> owned;  // folders whose processes are killed at the end
  std::string old_path;
  std::string old_state;
  bool had_state = false;
  ProjectStandIns();
  ~ProjectStandIns();
  ProjectStandIns(const ProjectStandIns&) = delete;
  ProjectStandIns& operator=(const ProjectStandIns&) = delete;
  // PATH and the state folder, for a child started with its own environment.
  std::map<std::string, std::string> env() const;
  // The stand-in's answer to `launchctl print` for a label: pid of the running job, or -1.
  pid_t job_pid(const std::string& label) const;
};

// Runs the project's launchctl (or open) stand-in with arguments; returns the exit code
// (or -1 when it did not exit normally).
int run_standin(const std::string& tool, const std::vector<std::string>& args);

}  // namespace quillaven::test
