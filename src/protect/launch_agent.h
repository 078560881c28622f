// The helper's LaunchAgent: finding the application bundle, the property list
// launchd reads, and the launchctl runs that (re)load and restart the job.
// Nothing here takes the agent lock; failures come back as error texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillaven {

inline constexpr std::string_view kHelperLabel = "com.quillaven.helper";
inline constexpr std::string_view kHelperFlag = "--quillaven-helper";

// Where the program runs from, and where the build put the bundle. The
// operations below take it as an argument so that tests can place the
// "running executable" anywhere; the argument-free forms use the real one.
struct ProgramLocation {
  std::optional<std::filesystem::path> executable;  // absent: could not be determined
  std::string executable_error;                     // the system's text when absent
  std::filesystem::path fallback_bundle;            // the build's Quillaven.app
};

// The running executable (own_executable, sys/process_table.h) and the bundle
// location recorded at build time.
ProgramLocation running_program_location();

// First ancestor of the executable whose extension is exactly "app"; otherwise
// the fallback bundle when it exists as a folder; otherwise nothing.
std::optional<std::filesystem::path> resolve_app_bundle_path(const ProgramLocation& where);
std::optional<std::filesystem::path> resolve_app_bundle_path();

// XML entities for & < > " ' (the ampersand first, so nothing is escaped twice
// within one call; an entity already in the text is escaped again).
std::string escape_plist(std::string_view text);

// An error text when `text` holds a character that XML 1.0 cannot carry in any
// form (a control character other than tab, line feed and carriage return, or
// U+FFFE, U+FFFF); nullopt when it can go into a property list.
std::optional<std::string> plist_refusal(std::string_view text);

// The whole property list text of the helper job. The paths are taken as
// they are (lossy UTF-8) and escaped here; they must pass plist_refusal.
std::string launch_agent_plist(const std::filesystem::path& program, const std::filesystem::path& stdout_path,
                               const std::filesystem::path& stderr_path);

// "gui/" and the trimmed output of `id -u`, or the error text.
struct DomainResult {
  std::string domain;
  std::optional<std::string> error;
};
DomainResult launchctl_domain();

// Writes the property list and reloads the job (bootout, bootstrap). When the
// file already holds exactly this list and launchd has the job loaded, neither
// is done: the job is left as it is, for the kickstart that follows. A
// bootstrap that launchd refuses while it still releases the label of the job
// just booted out ("Bootstrap failed: 5: Input/output error") is tried again
// for a few seconds. A path that a property list cannot carry is refused
// before anything is written. nullopt on success, else the error text.
std::optional<std::string> install_launch_agent(const ProgramLocation& where);
std::optional<std::string> install_launch_agent();

// `launchctl kickstart -k` on the job; fails only when the domain is unknown.
std::optional<std::string> kickstart_launch_agent();

inline constexpr std::string_view kTargetRefusal =
    "Quit protection must be enabled from the packaged Quillaven.app, not from a development "
    "or debug run of the desktop shell.";

}  // namespace quillaven
