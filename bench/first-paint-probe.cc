// Watches a rectangle of the X screen and prints, on standard output, the CLOCK_MONOTONIC
// time (milliseconds) at which it first shows a painted page: at least `min_colours`
// distinct colours, where an empty screen or a blank window shows one. Used by
// bench/startup.mjs to time the first paint of any program the same way.
//
// Usage: first-paint-probe X Y WIDTH HEIGHT [TIMEOUT_MS] [MIN_COLOURS]
// Prints "ready" once it watches, then the time, or "timeout".

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

namespace {

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: first-paint-probe X Y WIDTH HEIGHT [TIMEOUT_MS] [MIN_COLOURS]\n");
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  unsigned w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  double timeout = argc > 5 ? std::atof(argv[5]) : 20000;
  std::size_t min_colours = argc > 6 ? std::atoi(argv[6]) : 3;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "first-paint-probe: cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(d);
  std::printf("ready\n");
  std::fflush(stdout);
  double end = now_ms() + timeout;
  while (now_ms() < end) {
    XImage* img = XGetImage(d, root, x, y, w, h, AllPlanes, ZPixmap);
    if (img != nullptr) {
      std::unordered_set<unsigned long> colours;
      for (unsigned j = 0; j < h && colours.size() < min_colours; j += 2) {
        for (unsigned i = 0; i < w && colours.size() < min_colours; i += 2) {
          colours.insert(XGetPixel(img, i, j));
        }
      }
      XDestroyImage(img);
      if (colours.size() >= min_colours) {
        std::printf("%.1f\n", now_ms());
        return 0;
      }
    }
    timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  std::printf("timeout\n");
  return 1;
}
