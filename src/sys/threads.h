// Detached threads whose bodies can never take the process down by accident.
#pragma once

#include <cstddef>
#include <functional>

namespace quillaven {

// Starts a detached thread running body. Any exception that leaves body ends
// that thread quietly. Returns false when the system refuses the thread.
bool spawn_detached(std::function<void()> body);

// The same with a stack of stack_bytes instead of the platform's default: for
// the many short-lived threads whose body is known to need little.
bool spawn_detached(std::function<void()> body, std::size_t stack_bytes);

// Like spawn_detached, but stops the process with "failed to spawn thread".
void spawn_detached_or_die(std::function<void()> body);

// Ends the process at once with message on standard error.
[[noreturn]] void die(const char* message, int status = 101);

}  // namespace quillaven
