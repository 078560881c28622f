// One scanner at a time. While the window's watcher scans a session, it renews
// a mark in the state folder (the modification time of an empty file) at
// every pass and every look of the watch; the helper does not scan while that
// mark is recent. A window that quits, is killed, stopped, or whose watcher
// is stuck stops renewing it, and the helper takes over within a period.
//
// Every failure errs towards two scanners: a mark that cannot be written, read,
// or carries a time from the future (the clock was set back) is not recent.
#pragma once

#include <chrono>

namespace quillaven {

// How old the mark may be and still stand for a scanning window: the window
// renews it at least every kWatchTick between passes and at both ends of a
// pass, so this leaves a whole pass (its kill grace included) of slack, and
// the helper, looking every kWatchTick, takes over within one scan period.
inline constexpr std::chrono::milliseconds kScanMarkFresh{1250};

// Renews the mark (creating the file, private, when missing). Silent on failure.
void renew_scan_mark();

// True while the mark is recent.
bool scan_mark_is_fresh();

}  // namespace quillaven
