// The texts of the block notifications (see commands.h).
#include <ctime>

#include "shell/commands.h"

namespace quillaven {

std::string block_notice_title(const BlockNotice& notice) {
  return notice.label + std::string(kBlockNoticeTitleAfterLabel);
}

std::string block_notice_body(const BlockNotice& notice) {
  // endAt is in milliseconds; integer division drops the fraction, so an end at 15:30:59.900 reads
  // 15:30.
  const auto seconds = static_cast<std::time_t>(notice.endAt / 1000);
  std::tm local{};
  char clock[16] = "";
  // If the local time cannot be had, clock stays empty and the body ends in " until ".
  if (localtime_r(&seconds, &local)) std::strftime(clock, sizeof clock, "%H:%M", &local);
  return notice.sceneName + std::string(kBlockNoticeBodyBeforeEnd) + clock;
}

}  // namespace quillaven
