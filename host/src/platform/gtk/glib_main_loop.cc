/*
 * Polls the default context without blocking and sleeps 1 ms when nothing is ready, so the
 * deadline holds even without events.
 */
#include "platform/gtk/glib_main_loop.h"

#include <glib.h>

namespace orvel {

bool iterate_main_loop_until(const std::function<bool()>& done, int timeout_ms) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  while (!done()) {
    if (g_get_monotonic_time() >= end) return done();
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

}  // namespace orvel
