// The headless helper's loop, run under launchd with --quillaven-helper.
#pragma once

namespace quillaven {

// Never returns.
[[noreturn]] void run_helper_loop();

}  // namespace quillaven
