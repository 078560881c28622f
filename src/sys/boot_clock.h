// This boot of the machine and a clock that counts from it: it goes on while
// the machine sleeps, and no change of the date or time moves it. Neither call
// waits: the boot's identity is read once per process (a reboot ends every
// process anyway).
#pragma once

#include <cstdint>
#include <string>

namespace quillaven {

// Tells this boot from every other; empty when the system does not say.
const std::string& boot_identity();

// Milliseconds on the boot clock.
std::uint64_t boot_clock_ms();

}  // namespace quillaven
