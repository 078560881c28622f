// What libproc tells about processes (the macOS side of process_table.h).
#include "sys/process_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/param.h>
#include <sys/proc_info.h>
#include <sys/types.h>

#include "sys/process.h"
#include "sys/program_image.h"

namespace quillaven {

namespace fs = std::filesystem;

// Fills pids with every positive process id in ascending order; false when libproc can neither
// count nor list them. The first call, with no buffer, returns how many ids there are, and the
// thread_local buffer is reused by later calls on the same thread.
bool list_all_pids(std::vector<std::uint32_t>& pids) {
  pids.clear();
  thread_local std::vector<pid_t> raw;
  const int count = proc_listallpids(nullptr, 0);
  if (count <= 0) return false;
  // Room for processes started since the count.
  raw.resize(static_cast<size_t>(count) + 64);
  // The buffer size is given in bytes; the loop below also bounds i by raw.size(), so a larger n
  // can never read past the buffer.
  const int n = proc_listallpids(raw.data(), static_cast<int>(raw.size() * sizeof(pid_t)));
  if (n <= 0) return false;
  for (int i = 0; i < n && static_cast<size_t>(i) < raw.size(); ++i)
    if (raw[static_cast<size_t>(i)] > 0) pids.push_back(static_cast<std::uint32_t>(raw[static_cast<size_t>(i)]));
  std::sort(pids.begin(), pids.end());
  return true;
}

namespace {

// True only when the pid passes is_valid_pid and the kernel filled the whole proc_bsdinfo; a
// shorter answer, as for a process that has exited, counts as failure.
bool read_bsd_info(std::uint32_t pid, proc_bsdinfo& info) {
  return is_valid_pid(pid) && proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDTBSDINFO, 0, &info,
                                           PROC_PIDTBSDINFO_SIZE) == PROC_PIDTBSDINFO_SIZE;
}

// The accounting name (at most MAXCOMLEN bytes), which `ps -o ucomm=` shows
// and a pass matches; not proc_name, which gives the longer name of an
// application when it has one.
std::string_view accounting_name(const proc_bsdinfo& info) {
  // A full pbi_comm need not end in a NUL, so strnlen is capped at the smaller of MAXCOMLEN and
  // the array's size.
  return {info.pbi_comm, strnlen(info.pbi_comm, std::min<std::size_t>(MAXCOMLEN, sizeof info.pbi_comm))};
}

}  // namespace

bool read_process_names(std::uint32_t pid, std::string& name, std::string& command) {
  proc_bsdinfo info{};
  // An empty accounting name fails like an unreadable one; name and command are written only after
  // both reads succeed, so they stay unchanged on any failure.
  if (!read_bsd_info(pid, info) || accounting_name(info).empty()) return false;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  const int path_len = proc_pidpath(static_cast<pid_t>(pid), path, sizeof path);
  if (path_len <= 0) return false;
  name.assign(accounting_name(info));
  // proc_pidpath returns the path's length, so exactly that many bytes are copied.
  command.assign(path, static_cast<size_t>(path_len));
  return true;
}

bool read_process_parent(std::uint32_t pid, std::string& name, std::uint32_t& parent) {
  proc_bsdinfo info{};
  if (!read_bsd_info(pid, info)) return false;
  name.assign(accounting_name(info));
  parent = info.pbi_ppid;
  return true;
}

std::optional<std::uint32_t> process_user(std::uint32_t pid) {
  proc_bsdinfo info{};
  if (!read_bsd_info(pid, info)) return std::nullopt;
  // The real user id, not the effective one.
  return info.pbi_ruid;
}


std::optional<std::string> process_executable(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return std::nullopt;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  const int n = proc_pidpath(static_cast<pid_t>(pid), path, sizeof path);
  if (n <= 0) return std::nullopt;
  return std::string(path, static_cast<size_t>(n));
}

std::optional<std::uint64_t> process_start_ms(std::uint32_t pid) {
  proc_bsdinfo info{};
  if (!read_bsd_info(pid, info)) return std::nullopt;
  // Milliseconds since the epoch, sub-millisecond part truncated: 1000 s and 250999 µs give 1000 ×
  // 1000 + 250 = 1000250.
  return static_cast<std::uint64_t>(info.pbi_start_tvsec) * 1000 + info.pbi_start_tvusec / 1000;
}

std::optional<fs::path> own_executable(std::string* error) {
  uint32_t size = 0;
  // Called with a size of 0, it fails and writes the length needed into size.
  _NSGetExecutablePath(nullptr, &size);
  // One byte more than asked for, all zero, so the text is NUL-terminated whatever the call
  // writes.
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    // The second call fails only when the path no longer fits in size, which is reported as
    // ENAMETOOLONG.
    if (error) *error = system_error_text(ENAMETOOLONG);
    return std::nullopt;
  }
  // The path as the program was started: possibly relative, or through a link.
  return real_path(buf.data(), error);
}

}  // namespace quillaven
