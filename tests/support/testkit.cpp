/*
 * Implements the test fixtures. TempDir makes a folder with mkdtemp and removes it; TempHome and
 * PathStandIns each own one, point HOME or PATH at it, and restore the old value in their
 * destructors. Background spawns a child in its own process group, with the current environment
 * plus overrides. running(), wait_exit() and stop() each reap the child through waitpid and reset
 * pid to -1, so later calls see no child. port_open checks a listener by connecting to it;
 * listens_on_bridge_port matches /proc/net/tcp inodes against a process's descriptors.
 */
#include "support/testkit.h"

#include "sys/descriptors.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillaven::test {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer; the
  // edited string then becomes path.
  std::string tmpl = (fs::temp_directory_path() / "quillaven-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

TempHome::TempHome() {
  if (const char* h = std::getenv("HOME")) {
    had_home = true;
    old_home = h;
  }
  // Overwrite flag 1 replaces any existing HOME; had_home decides whether the destructor restores
  // the old value or unsets HOME.
  setenv("HOME", dir.path.c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home) {
    setenv("HOME", old_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

PathStandIns::PathStandIns() {
  const char* p = std::getenv("PATH");
  // When PATH is unset, this fallback is what the destructor restores, so PATH is set afterwards
  // either way.
  old_path = p ? p : "/usr/bin:/bin";
  setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
}

PathStandIns::~PathStandIns() { setenv("PATH", old_path.c_str(), 1); }

void PathStandIns::add_script(const std::string& name, const std::string& sh_body) {
  const fs::path file = dir.path / name;
  write_file(file, "#!/bin/sh\n" + sh_body);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

void PathStandIns::add_recorder(const std::string& name, int exit_code, const std::string& extra_sh) {
  const std::string log = (dir.path / (name + ".log")).string();
  // The script appends its arguments tab-separated on one line, then a newline: `tool a "b c"`
  // logs "a\tb c". extra_sh runs after logging and before the exit, so it can add output or side
  // effects.
  add_script(name, "first=1\nfor a in \"$@\"; do\n  if [ $first = 1 ]; then printf '%s' \"$a\"; first=0; "
                   "else printf '\\t%s' \"$a\"; fi\ndone >> '" + log + "'\nprintf '\\n' >> '" + log + "'\n" +
                   extra_sh + "exit " + std::to_string(exit_code) + "\n");
}

std::vector<std::string> PathStandIns::calls(const std::string& name) const {
  std::vector<std::string> lines;
  std::ifstream in(dir.path / (name + ".log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // trunc drops earlier contents; binary mode keeps the bytes exactly as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // pred is tested before the deadline, so even a zero timeout evaluates it once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Background::Background(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env_overrides,
                       const fs::path& stdout_file, const fs::path& stderr_file) {
  std::map<std::string, std::string> env;
  // The environment goes into a map so that overrides replace existing keys instead of adding
  // duplicates; entries without '=' are dropped.
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_overrides) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // envp and args point into env_strings and argv_copy, which stay alive until posix_spawnp
  // returns.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!stdout_file.empty())
    posix_spawn_file_actions_addopen(&fa, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so that stop() also ends whatever the child started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handling for every signal keep the child from inheriting signals the
  // test runner blocks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // On failure pid is -1, so running(), wait_exit() and stop() treat the object as having no
  // child.
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

// The moved-from object gets pid -1 so that its destructor leaves the child alone.
Background::Background(Background&& other) noexcept : pid(other.pid) { other.pid = -1; }

Background& Background::operator=(Background&& other) noexcept {
  if (this != &other) {
    // Any child this object already holds is killed and reaped before it takes the other's.
    stop();
    pid = other.pid;
    other.pid = -1;
  }
  return *this;
}

Background::~Background() { stop(); }

bool Background::running() {
  if (pid <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  // A result of 0 (still running) or -1 (error) counts as running.
  if (r == pid) {
    pid = -1;
    return false;
  }
  return true;
}

int Background::wait_exit(std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      // This is the raw wait status, not the exit code; decode it with WIFEXITED and WEXITSTATUS.
      return status;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Background::stop() {
  if (pid <= 0) return;
  // A negative pid signals the whole group made in the constructor; the direct kill still reaches
  // the child if the group signal fails.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  // The blocking wait reaps the killed child so that no zombie is left.
  waitpid(pid, &status, 0);
  pid = -1;
}

fs::path program_path() { return QUILLAVEN_EXECUTABLE; }
fs::path source_dir() { return QUILLAVEN_SOURCE_DIR; }

bool port_open(int port) {
  const int fd = make_socket(AF_INET, SOCK_STREAM);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection or any connect error gives false; the socket is closed either way.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool listens_on_bridge_port(pid_t pid) {
  std::set<std::string> inodes;
  // Fields are split on whitespace; the header row never matches the address and state test.
  std::istringstream table(read_text("/proc/net/tcp"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // 127.0.0.1:4517 in the kernel's notation; 0A is a listening socket.
    if (local == "0100007F:11A5" && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  std::error_code ec;
  // With ec, a missing fd folder (for example, the process has gone) ends the loop instead of
  // throwing; a link that cannot be read gives an empty path that matches no inode.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (inodes.count(fs::read_symlink(fd.path(), link_ec).string())) return true;
  }
  return false;
}

}  // namespace quillaven::test
