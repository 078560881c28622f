// Which blocks the window announces on the desktop. Decided here, free of the
// toolkit; the window only shows what this returns.
//
// A block is announced when it closed processes ("closed": debug sessions only
// record), belongs to the active session, is at most a minute old and was not
// seen before; a rule is announced at most once a minute within a session, and
// however many processes of it one pass closed, once. A session change (a new
// session, a stop, a completion, an expiry) starts afresh. Blocks recorded by
// the other process count as soon as the state holds them, so a window opened
// again announces the last minute's blocks, never the older history.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records.h"

namespace quillaven {

// How old a block may be to be announced, and how often one rule may be.
inline constexpr TimeMs kBlockNoticeWindowMs = 60'000;

// One notification: a rule's label as the user wrote it, and the session's
// scene and end.
struct BlockNotice {
  std::string label;
  std::string sceneName;
  TimeMs endAt = 0;
  bool operator==(const BlockNotice&) const = default;
};

// What the announcer remembers between two calls.
struct BlockNoticeMemory {
  // The session the rest belongs to: its id and start (nullopt: none yet).
  std::optional<std::pair<std::string, TimeMs>> session;
  // Events already looked at, by id, with their creation time; only the last
  // minute's are kept.
  std::unordered_map<std::string, TimeMs> seen;
  // The rule labels announced within the last minute, and when.
  std::vector<std::pair<std::string, TimeMs>> announced;
  bool operator==(const BlockNoticeMemory&) const = default;
};

// The notices due at `now` for the live session (nullopt when none is live, by
// its session clock: the wall clock alone would end it early when moved) and events (oldest first, as
// the state keeps them), in the order of their first block; updates `memory`.
// Looks only at the last minute's events: nothing to do costs a glance at the
// newest one.
std::vector<BlockNotice> block_notices_due(BlockNoticeMemory& memory, const std::optional<FocusSession>& session,
                                           const std::vector<DistractionEvent>& events, TimeMs now);

}  // namespace quillaven
