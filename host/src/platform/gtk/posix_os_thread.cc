/*
 * Runs a function on a new thread with a chosen stack size and blocks until it ends. The function
 * travels as a heap object that `thread_main` takes over.
 */
#include <pthread.h>

#include <cstring>
#include <memory>

#include "platform/os_thread.h"

namespace orvel {
namespace {

void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

// A refused stack size is reported before any thread starts, and `body` then never runs.
Status run_on_thread_and_join(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    return MakeError(std::string("pthread_attr_init: ") + std::strerror(err));
  }
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (int err = pthread_attr_setstacksize(&attr, stack_bytes); err != 0) {
    return MakeError(std::string("pthread_attr_setstacksize: ") + std::strerror(err));
  }
  auto* arg = new std::function<void()>(std::move(body));
  pthread_t thread;
  if (int err = pthread_create(&thread, &attr, thread_main, arg); err != 0) {
    // No thread started, so ownership never passed to `thread_main`.
    delete arg;
    return MakeError(std::string("pthread_create: ") + std::strerror(err));
  }
  if (int err = pthread_join(thread, nullptr); err != 0) {
    return MakeError(std::string("pthread_join: ") + std::strerror(err));
  }
  return {};
}

}  // namespace orvel
