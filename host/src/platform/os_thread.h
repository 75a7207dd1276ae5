// Operating-system threads with a chosen stack size, for work whose stack need must not
// depend on the main thread's.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace orvel {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to finish.
// The error (thread creation failed) carries the system's error text; `body` has not run
// then.
Status run_on_thread_and_join(std::size_t stack_bytes, std::function<void()> body);

}  // namespace orvel
