#include "sys/threads.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace quillaven {

[[noreturn]] void die(const char* message, int status) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(nullptr);
  // Other threads are still running: skip static destructors.
  std::_Exit(status);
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

bool spawn_detached(std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        try {
          (*run)();
        } catch (...) {
          // A thread body never takes the process down with it.
        }
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete owned;
  return rc == 0;
}

void spawn_detached_or_die(std::function<void()> body) {
  if (!spawn_detached(std::move(body))) die("failed to spawn thread");
}

}  // namespace quillaven
