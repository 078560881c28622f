#include "sys/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/descriptors.h"

extern char** environ;

namespace quillaven {

std::string system_error_text(int err) { return std::strerror(err); }

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void close_one(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void close_all(int fds[2]) {
  close_one(fds[0]);
  close_one(fds[1]);
}

// Reads both pipes (either may be -1) until each reaches its end: reading one
// after the other could leave the child blocked on the full other one.
void read_both(int out_fd, std::string& out, int err_fd, std::string& err) {
  char buf[65536];
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // closed by the caller
      }
    }
  }
}

int wait_for(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = system_error_text(EINVAL);
    return result;
  }

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.capture_stdout && !make_pipe(out_pipe)) {
    result.error = system_error_text(errno);
    return result;
  }
  if (options.capture_stderr && !make_pipe(err_pipe)) {
    result.error = system_error_text(errno);
    close_all(out_pipe);
    return result;
  }

  SpawnSetup setup;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Only the three standard descriptors reach the child. A descriptor that
  // another thread makes is close-on-exec only a moment after it exists (macOS
  // cannot make it so at once), and a long-lived child must never keep the
  // bridge port open. What the actions below put on 1 and 2 is kept too.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawn_file_actions_addinherit_np(&setup.actions, 0);
  if (!options.capture_stdout) posix_spawn_file_actions_addinherit_np(&setup.actions, 1);
  if (!options.capture_stderr && !options.discard_stderr) posix_spawn_file_actions_addinherit_np(&setup.actions, 2);
#endif
  if (options.capture_stdout) posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  } else if (options.discard_stderr) {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Belt and braces: our descriptors are close-on-exec, but a library's may not
  // be, and a long-lived child must never keep the bridge port open.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  close_one(out_pipe[1]);
  close_one(err_pipe[1]);
  if (rc != 0) {
    close_all(out_pipe);
    close_all(err_pipe);
    result.error = system_error_text(rc);
    return result;
  }

  read_both(out_pipe[0], result.output, err_pipe[0], result.errors);
  close_all(out_pipe);
  close_all(err_pipe);

  int status = 0;
  if (const int err = wait_for(pid, status); err != 0) {
    result.error = system_error_text(err);
    return result;
  }
  result.started = true;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.signaled = true;
  }
  return result;
}

}  // namespace quillaven
