/*
 * Picks a MIME type in two steps: the key's extension is looked up in a fixed table, and only when
 * it is not there are the leading bytes compared with known signatures. A key ending in .css is
 * therefore text/css whatever it holds. The returned views point at string literals, so they
 * outlive the arguments.
 */
#include "runtime/content_type.h"

#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace orvel {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kByExtension{{
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"csv", "text/csv"},
    {"rtf", "application/rtf"},
    {"mp4", "video/mp4"},
}};

bool starts_with(std::string_view bytes, std::string_view magic) {
  // substr stops at the end of the input, so a file shorter than the magic compares unequal.
  return bytes.substr(0, magic.size()) == magic;
}

std::string_view sniff(std::string_view b) {
  using namespace std::literals;
  if (starts_with(b, "wOF2"sv)) return "font/woff2";
  if (starts_with(b, "wOFF"sv)) return "font/woff";
  // The sv suffix keeps the zero bytes, where a plain C string would end at the first.
  if (starts_with(b, "\x00\x01\x00\x00"sv) || starts_with(b, "true"sv)) return "font/ttf";
  if (starts_with(b, "OTTO"sv)) return "font/otf";
  // Embedded OpenType: the "LP" magic sits at byte 34 of the header.
  if (b.size() >= 36 && b[34] == 'L' && b[35] == 'P') return "application/vnd.ms-fontobject";
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return "image/gif";
  if (b.size() >= 12 && starts_with(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) {
    return "image/webp";
  }
  return "application/octet-stream";
}

}  // namespace

std::string extension_of(std::string_view key) {
  // Without a slash, npos + 1 wraps to 0 and the whole key is the name.
  std::string_view name = key.substr(key.find_last_of('/') + 1);
  std::size_t dot = name.find_last_of('.');
  // A name that only starts with a dot has no extension: ".css" gives empty, "a/site.min.JS" gives
  // "js".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string_view content_type_for(std::string_view key, std::string_view leading_bytes) {
  std::string ext = extension_of(key);
  for (const auto& [e, type] : kByExtension) {
    if (e == ext) return type;
  }
  return sniff(leading_bytes);
}

}  // namespace orvel
