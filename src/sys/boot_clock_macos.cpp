#include "sys/boot_clock.h"

#include <mach/mach_time.h>
#include <sys/sysctl.h>

namespace quillaven {

const std::string& boot_identity() {
  static const std::string id = [] {
    char uuid[64] = {};
    size_t size = sizeof uuid - 1;
    if (::sysctlbyname("kern.bootsessionuuid", uuid, &size, nullptr, 0) != 0) return std::string();
    return std::string(uuid);
  }();
  return id;
}

// The continuous clock: mach_absolute_time plus the time spent asleep.
std::uint64_t boot_clock_ms() {
  static const mach_timebase_info_data_t base = [] {
    mach_timebase_info_data_t b{};
    if (::mach_timebase_info(&b) != KERN_SUCCESS || b.denom == 0) b = {1, 1};
    return b;
  }();
  const std::uint64_t ticks = ::mach_continuous_time();
  // Split so that ticks * numer cannot overflow for any plausible uptime.
  const std::uint64_t per_ms = 1'000'000u * base.denom;
  return ticks / per_ms * base.numer + ticks % per_ms * base.numer / per_ms;
}

}  // namespace quillaven
