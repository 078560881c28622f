/*
 * Looks a matched process up in this system's list of essential processes; spare_essential drops
 * such a match from a pass and writes one notice line. A match made by bundle identifier is judged
 * by that identifier alone, and a name match by the process's listed name. Notices are remembered
 * per thread and start afresh with each new session id.
 */
#include "enforce/essential_processes.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "sys/text.h"

namespace quillaven {

namespace {

// The shortest cut the systems make to a listed name (Linux's comm).
constexpr std::size_t kShortestListedName = 15;

bool names(const EssentialProcess& e, std::string_view name) {
  if (name.empty()) return false;
  if (e.name == name) return true;
  // A name of 15 bytes or more may be cut short, so a prefix is enough: "dbus-broker-lau" finds
  // "dbus-broker-launch", while the 7-byte "systemd" must equal the entry exactly.
  return name.size() >= kShortestListedName && e.name.starts_with(name);
}

}  // namespace

const EssentialProcess* essential_process(std::string_view name, std::string_view identifier) {
  const auto list = essential_processes();
  const auto hit = std::find_if(list.begin(), list.end(), [&](const EssentialProcess& e) {
    // With an identifier the name is not looked at. Entries whose bundle_id is empty never match
    // here, so a process matched as another app's bundle stays that app.
    if (!identifier.empty()) return !e.bundle_id.empty() && equal_ignoring_ascii_case(e.bundle_id, identifier);
    return names(e, name);
  });
  return hit == list.end() ? nullptr : &*hit;
}

bool spare_essential(const std::string& session_id, const AppRule& rule, std::uint32_t pid, std::string_view name,
                     std::string_view identifier) {
  const EssentialProcess* essential = essential_process(name, identifier);
  if (!essential) return false;
  // Said once per session, rule and process name, not at every pass.
  thread_local std::string said_for_session;
  thread_local std::set<std::tuple<std::string, std::string>> said;
  // A new session id empties the set, so each session gives one line per rule label and essential
  // entry. Several pids under the same pair share that one line.
  if (said_for_session != session_id) {
    said_for_session = session_id;
    said.clear();
  }
  if (said.emplace(rule.label, std::string(essential->name)).second) {
    std::fprintf(stderr,
                 "[Quillaven] the rule \"%s\" names %.*s (pid %u), which the login session needs (%.*s): "
                 "it is spared, not closed\n",
                 rule.label.c_str(), static_cast<int>(essential->name.size()), essential->name.data(), pid,
                 static_cast<int>(essential->why.size()), essential->why.data());
    std::fflush(stderr);
  }
  return true;
}

}  // namespace quillaven
