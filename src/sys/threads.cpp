#include "sys/threads.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

namespace quillaven {

namespace {

thread_local bool on_main_thread = false;

// Thrown to unwind a thread that must stop; caught at the thread's top.
struct ThreadStop {};

}  // namespace

void mark_main_thread() { on_main_thread = true; }

[[noreturn]] void die(const char* message, int status) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(nullptr);
  // Other threads are still running: skip static destructors.
  std::_Exit(status);
}

[[noreturn]] void stop_thread(const char* message) {
  if (on_main_thread) die(message);
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  throw ThreadStop{};
}

bool spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A thread body never takes the process down with it.
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void spawn_detached_or_die(std::function<void()> body) {
  if (!spawn_detached(std::move(body))) die("failed to spawn thread");
}

}  // namespace quillaven
