#include "protect_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "sys/process.h"

namespace quillaven::test {

namespace {

// Only strict descendants match: "/a/b/c" is below "/a/b", but "/a/bc" and "/a/b" itself are not,
// because the separator must follow the prefix.
bool below(const std::string& text, const std::string& dir) {
  return text.size() > dir.size() && text.compare(0, dir.size(), dir) == 0 && text[dir.size()] == '/';
}

}  // namespace

fs::path make_fake_bundle(const fs::path& bundle, const std::string& sh_body) {
  const fs::path program = bundle / "Contents" / "MacOS" / "quillaven-desktop";
  write_file(program, "#!/bin/sh\n" + sh_body);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return program;
}

fs::path standin_bin() { return source_dir() / "platform" / "linux" / "bin"; }

std::optional<ProcStat> proc_stat(pid_t pid) {
  // "pid (name) S ppid ...": the name may hold spaces and parentheses.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the name, so a name holding ") " cannot cut it short. In "12 (x) S 7", close
  // is 5, the state is at 7 ('S') and the parent is read from 9 (7).
  const auto close = stat.rfind(')');
  // No ')' or no room for the state letter gives nullopt, which alive() treats as gone.
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  ProcStat result;
  result.state = stat[close + 2];
  if (close + 4 < stat.size()) result.parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  return result;
}

bool alive(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::vector<pid_t> processes_under(const fs::path& dir) {
  std::vector<pid_t> found;
  const std::string prefix = dir.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Skipping our own pid keeps the caller from killing itself.
    if (pid == getpid() || !alive(pid)) continue;
    std::error_code link_ec;
    bool match = below(fs::read_symlink(entry.path() / "exe", link_ec).string(), prefix);
    const std::string cmdline = read_text(entry.path() / "cmdline");
    for (size_t start = 0; !match && start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      // Unlike the executable check, an argument equal to dir itself also matches.
      match = below(cmdline.substr(start, end - start), prefix) || cmdline.substr(start, end - start) == prefix;
      start = end + 1;
    }
    if (match) found.push_back(pid);
  }
  return found;
}

size_t kill_processes_under(const fs::path& dir) {
  size_t total = 0;
  // Passes repeat until nothing matches or 5 s pass. A pid that survives a pass is counted again
  // in the next.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto pids = processes_under(dir);
    if (pids.empty() || std::chrono::steady_clock::now() > end) break;
    total += pids.size();
    for (pid_t pid : pids) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return total;
}

int run_standin(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv{(standin_bin() / tool).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_process(argv);
  // A process that never started or ended by a signal gives -1.
  return r.started && !r.signaled ? r.exit_code : -1;
}

ProjectStandIns::ProjectStandIns() {
  const char* p = std::getenv("PATH");
  // When PATH is unset, this fallback is what the destructor restores.
  old_path = p ? p : "/usr/bin:/bin";
  if (const char* s = std::getenv("QUILLAVEN_STANDIN_STATE")) {
    had_state = true;
    old_state = s;
  }
  setenv("PATH", (standin_bin().string() + ":" + old_path).c_str(), 1);
  setenv("QUILLAVEN_STANDIN_STATE", state.path.c_str(), 1);
  // Owning the state folder makes the destructor kill processes running from it too.
  owned.push_back(state.path);
}

ProjectStandIns::~ProjectStandIns() {
  std::error_code ec;
  // The launchctl subfolder names the loaded jobs. Booting them out before the kills keeps a
  // supervisor from restarting them. The error_code turns a missing folder into an empty loop.
  for (const auto& job : fs::directory_iterator(state.path / "launchctl", ec)) {
    run_standin("launchctl", {"bootout", "gui/" + std::to_string(getuid()) + "/" + job.path().filename().string()});
  }
  for (const auto& dir : owned) kill_processes_under(dir);
  setenv("PATH", old_path.c_str(), 1);
  if (had_state) {
    setenv("QUILLAVEN_STANDIN_STATE", old_state.c_str(), 1);
  } else {
    unsetenv("QUILLAVEN_STANDIN_STATE");
  }
}

std::map<std::string, std::string> ProjectStandIns::env() const {
  return {{"PATH", standin_bin().string() + ":" + old_path}, {"QUILLAVEN_STANDIN_STATE", state.path.string()}};
}

pid_t ProjectStandIns::job_pid(const std::string& label) const {
  ProcessOptions options;
  options.capture_stdout = true;
  options.discard_stderr = true;
  const ProcessResult r = run_process(
      {(standin_bin() / "launchctl").string(), "print", "gui/" + std::to_string(getuid()) + "/" + label}, options);
  const auto at = r.output.find("pid = ");
  if (!r.success() || at == std::string::npos) return -1;
  // The pid starts just after the six characters of "pid = ".
  return static_cast<pid_t>(std::strtol(r.output.c_str() + at + 6, nullptr, 10));
}

}  // namespace quillaven::test
