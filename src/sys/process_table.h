// What the system tells about processes without running a tool: the pids that
// exist, a process's names, its executable, its start and the user it runs
// for, and the file this very process runs. One function per fact; each
// system's way of reading it is in process_table_<system>.cpp, which the build
// chooses, so callers never test for the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillaven {

// A pid that names one process: not 0 and within pid_t (`kill` reads 0 as
// its own process group and what lies above as negative: groups, or -1,
// "every process").
bool is_valid_pid(std::uint32_t pid);

// Replaces pids with every process now running, ascending; pids keeps its
// storage, so a caller that lists again and again does not allocate. False
// (pids left empty) when the system's list cannot be read.
// Linux: the numeric entries of /proc; macOS: proc_listallpids.
bool list_all_pids(std::vector<std::uint32_t>& pids);

// The process's short name and command line, as `ps -o ucomm=,command=` shows
// them; false when the process is gone or cannot be read. Linux: /proc/<pid>/comm
// and cmdline (the words joined by blanks; "[name]" when it has none, as for
// kernel threads). macOS: the accounting name of proc_pidinfo (pbi_comm, at
// most 16 bytes, as ps gives it) and proc_pidpath, the executable's path
// standing for the command (its arguments are not read).
bool read_process_names(std::uint32_t pid, std::string& name, std::string& command);

// The process's short name (the kernel's, as read_process_names gives it on
// Linux) and its parent's pid; false when it is gone or cannot be read. A
// process between fork and exec shows its parent's short name. Linux:
// /proc/<pid>/stat; macOS: proc_pidinfo's pbi_comm and pbi_ppid.
bool read_process_parent(std::uint32_t pid, std::string& name, std::uint32_t& parent);

// The real user id the process runs for; nullopt when it is gone or hidden.
// Linux: the first Uid field of /proc/<pid>/status; macOS: proc_pidinfo's pbi_ruid.
std::optional<std::uint32_t> process_user(std::uint32_t pid);

// The path of the file the process runs, as the system records it at exec
// (never the command line, which a process sets for itself); nullopt when it
// is gone or hidden. Linux: /proc/<pid>/exe, the real path (a file replaced
// since keeps its path); macOS: proc_pidpath.
std::optional<std::string> process_executable(std::uint32_t pid);

// When the process started, in milliseconds since the Unix epoch by the
// wall clock as it reads now; nullopt when it is gone or cannot be read. Two
// processes that share a pid in turn differ in it. Linux: starttime of
// /proc/<pid>/stat against the time since boot; macOS: pbi_start_tvsec/usec.
std::optional<std::uint64_t> process_start_ms(std::uint32_t pid);

// The real path of this process's executable; nullopt, with the system's
// error text in *error, when it cannot be told. Linux: /proc/self/exe; macOS:
// the loader's path (possibly relative, or through a link) made real.
std::optional<std::filesystem::path> own_executable(std::string* error = nullptr);

// True when the process runs for the same real user as this one: the processes
// the agent may act on (a root agent owns only root's processes).
bool runs_for_our_user(std::uint32_t pid);

}  // namespace quillaven
