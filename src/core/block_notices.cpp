/*
 * Decides which recent "closed" events become desktop notices. Memory is reset on a change of
 * session, then pruned of entries older than the window. The event list is scanned backward to
 * collect unseen events, which are then replayed oldest first and deduplicated by rule label
 * against what was announced.
 */
#include "core/block_notices.h"

#include <algorithm>

namespace quillaven {

namespace {

template <class List>
auto find_key(List& list, const std::string& key) {
  return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == key; });
}

}  // namespace

std::vector<BlockNotice> block_notices_due(BlockNoticeMemory& memory, const std::optional<FocusSession>& session,
                                           const std::vector<DistractionEvent>& events, TimeMs now) {
  if (!session) {
    memory = {};
    return {};
  }
  // A session is matched by id and startAt together, so a reused id with a new start still starts
  // afresh.
  if (!memory.session || memory.session->first != session->id || memory.session->second != session->startAt) {
    memory = {};
    memory.session = std::pair{session->id, session->startAt};
  }
  const auto too_old = [now](TimeMs created) { return created + kBlockNoticeWindowMs < now; };
  // With the 60000 ms window, an event created at 1000 leaves seen once now exceeds 61000. A label
  // announced at 5000 may be announced again from now 65000.
  std::erase_if(memory.seen, [&](const auto& entry) { return too_old(entry.second); });
  std::erase_if(memory.announced, [&](const auto& entry) { return now >= entry.second + kBlockNoticeWindowMs; });

  // The last minute's events, newest first; the list is oldest first, so the
  // first older one ends the look.
  std::vector<const DistractionEvent*> fresh;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const TimeMs created = created_at_ms(*it);
    if (too_old(created)) break;
    if (it->action != "closed" || it->sessionId != session->id) continue;
    // The event is marked seen even when its label is suppressed below, so it is never announced
    // later.
    if (memory.seen.try_emplace(it->id, created).second) fresh.push_back(&*it);
  }

  std::vector<BlockNotice> notices;
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    const DistractionEvent& event = **it;
    // A rule without a targetName is labelled by its rawValue.
    const std::string& label = event.targetName.empty() ? event.rawValue : event.targetName;
    // Announced within the minute (older entries are gone): not again yet.
    if (find_key(memory.announced, label) != memory.announced.end()) continue;
    memory.announced.emplace_back(label, now);
    notices.push_back(BlockNotice{label, session->sceneName, session->endAt});
  }
  return notices;
}

}  // namespace quillaven
