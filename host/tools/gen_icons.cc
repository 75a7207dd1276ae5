// Build-time generator of the application's icon files: draws the application icon
// (config/app_icon.h) at each size asked for and writes it as a PNG file.
//
// Usage: gen_icons --out-dir DIR SIZE=NAME...
// writes DIR/NAME, an image of SIZE x SIZE pixels, for each pair ("256=128x128@2x.png").

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/app_icon.h"

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "gen_icons: %s\n", message.c_str());
  std::exit(1);
}

void write_png(const orvel::RgbaImage& image, const std::string& path) {
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                               image.height, image.width * 4, nullptr, nullptr);
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    die("cannot write " + path + ": " + text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir;
  int first = 1;
  if (argc >= 3 && std::string(argv[1]) == "--out-dir") {
    out_dir = argv[2];
    first = 3;
  }
  if (out_dir.empty() || first >= argc) die("usage: gen_icons --out-dir DIR SIZE=NAME...");
  std::filesystem::create_directories(out_dir);
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) die("not SIZE=NAME: " + arg);
    char* end = nullptr;
    long size = std::strtol(arg.c_str(), &end, 10);
    if (end != arg.c_str() + eq || size < 1 || size > 4096) die("not a size: " + arg);
    std::string name = arg.substr(eq + 1);
    if (name.find('/') != std::string::npos) die("not a file name: " + name);
    write_png(orvel::app_icon(static_cast<int>(size)), out_dir + "/" + name);
  }
  return 0;
}
