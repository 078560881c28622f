// What /proc tells about processes (the Linux side of process_table.h).
#include "sys/process_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "sys/process.h"

namespace quillaven {

namespace fs = std::filesystem;

namespace {

// "/proc/<pid>/<leaf>" in buf, without allocating.
const char* proc_path(char (&buf)[64], std::uint32_t pid, const char* leaf) {
  std::snprintf(buf, sizeof buf, "/proc/%u/%s", pid, leaf);
  return buf;
}

// Reads a whole /proc file into out (its storage reused); false when it
// cannot be opened or read.
bool read_proc_file(std::uint32_t pid, const char* leaf, std::string& out) {
  char path[64];
  const int fd = ::open(proc_path(path, pid, leaf), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = n == 0;
      break;
    }
  }
  ::close(fd);
  return ok;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The target of a /proc link; a program replaced on disk while it runs (a
// rebuild, an update) keeps its path, without the kernel's " (deleted)".
std::optional<std::string> proc_link(const char* path) {
  char buf[4096];
  const ssize_t n = ::readlink(path, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

}  // namespace

bool list_all_pids(std::vector<std::uint32_t>& pids) {
  pids.clear();
  // getdents64 into a buffer of our own: opendir would allocate on every look.
  const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(dirent64) char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      const std::string_view name(entry->d_name);
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      if (const auto pid = parse_decimal(name)) pids.push_back(*pid);
    }
  }
  ::close(fd);
  if (!ok) {
    pids.clear();
    return false;
  }
  // The kernel lists them ascending; nothing here relies on it.
  if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
  return true;
}

bool read_process_names(std::uint32_t pid, std::string& name, std::string& command) {
  if (!is_valid_pid(pid)) return false;
  if (!read_proc_file(pid, "comm", name)) return false;
  if (name.ends_with('\n')) name.pop_back();
  if (!read_proc_file(pid, "cmdline", command)) return false;
  while (command.ends_with('\0')) command.pop_back();
  std::replace(command.begin(), command.end(), '\0', ' ');
  if (command.empty()) command = "[" + name + "]";
  return true;
}

bool read_process_parent(std::uint32_t pid, std::string& name, std::uint32_t& parent) {
  if (!is_valid_pid(pid)) return false;
  // "pid (name) S ppid ...": the name may hold blanks and parentheses.
  std::string stat;
  if (!read_proc_file(pid, "stat", stat)) return false;
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > stat.size()) return false;
  const auto ppid = parse_decimal(std::string_view(stat).substr(close + 4));
  if (!ppid) return false;
  name.assign(stat, open + 1, close - open - 1);
  parent = *ppid;
  return true;
}

std::optional<std::uint32_t> process_user(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return std::nullopt;
  // The real uid from status, not the owner of /proc/<pid>: a process that made
  // itself non-dumpable (sandboxed browser helpers do) shows root there.
  std::string status;
  if (!read_proc_file(pid, "status", status)) return std::nullopt;
  constexpr std::string_view key = "\nUid:";
  const size_t at = status.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(status).substr(at + key.size());
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  return parse_decimal(rest);
}


std::optional<std::string> process_executable(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return std::nullopt;
  char path[64];
  return proc_link(proc_path(path, pid, "exe"));
}

std::optional<std::uint64_t> process_start_ms(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return std::nullopt;
  // Field 22 of stat, counted after the name (which may hold blanks and
  // parentheses): clock ticks since boot.
  std::string stat;
  if (!read_proc_file(pid, "stat", stat)) return std::nullopt;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(stat).substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    const size_t blank = rest.find(' ', 1);
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank);
  }
  rest.remove_prefix(1);
  std::uint64_t ticks = 0;
  size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) ticks = ticks * 10 + static_cast<std::uint64_t>(rest[i] - '0');
  if (i == 0) return std::nullopt;
  // Ticks since boot, made wall-clock milliseconds by the clocks as they read now.
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{}, wall{};
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0)
    return std::nullopt;
  const auto ms = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
  };
  const std::uint64_t since_boot = ticks * 1000 / static_cast<std::uint64_t>(hz);
  const std::uint64_t up = ms(boot);
  const std::uint64_t age = up > since_boot ? up - since_boot : 0;
  const std::uint64_t now = ms(wall);
  return now > age ? now - age : 0;
}

std::optional<fs::path> own_executable(std::string* error) {
  if (auto target = proc_link("/proc/self/exe")) return fs::path(std::move(*target));
  if (error) *error = system_error_text(errno);
  return std::nullopt;
}

}  // namespace quillaven
