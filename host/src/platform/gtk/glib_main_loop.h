// Running the default GLib main context by hand, for tests of the parts that deliver on it
// (child processes, dialogs) and for nested waits.
#pragma once

#include <functional>

namespace orvel {

// Runs the default main context (on the calling thread, which must own it) until `done`
// returns true or `timeout_ms` pass; returns `done()`.
bool iterate_main_loop_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace orvel
