#include "app/fatal_report.h"

#include <cstdio>
#include <string>

namespace orvel {
namespace {

// The path from host/src, not the build machine's absolute path.
std::string_view short_file(std::string_view file) {
  std::size_t at = file.rfind("host/src/");
  return at == std::string_view::npos ? file : file.substr(at + 9);
}

// Line breaks inside a message would split the report.
std::string one_line(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

void report_fatal(std::string_view message, std::source_location where) {
  std::string file(short_file(where.file_name()));
  std::fprintf(stderr, "orvel-desktop: fatal error at %s:%u: %s\n", file.c_str(),
               static_cast<unsigned>(where.line()), one_line(message).c_str());
  std::fflush(stderr);
}

void report_line(std::string_view message) {
  std::fprintf(stderr, "orvel-desktop: %s\n", one_line(message).c_str());
  std::fflush(stderr);
}

}  // namespace orvel
