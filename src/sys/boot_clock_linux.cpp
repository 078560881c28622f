/*
 * Linux boot identity, read once from the kernel's boot_id file, and CLOCK_BOOTTIME in
 * milliseconds.
 */
#include "sys/boot_clock.h"

#include <ctime>

#include "sys/files.h"

namespace quillaven {

const std::string& boot_identity() {
  static const std::string id = [] {
    std::string text;
    if (!read_file("/proc/sys/kernel/random/boot_id", text)) return std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

// CLOCK_BOOTTIME: CLOCK_MONOTONIC plus the time spent suspended.
std::uint64_t boot_clock_ms() {
  timespec ts{};
  // A failed read gives 0.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

}  // namespace quillaven
