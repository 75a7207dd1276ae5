#include "plugins/shell/line_framer.h"

#include "base/utf8.h"

namespace orvel {

std::vector<std::string> LineFramer::Push(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      // An unfinished line past the limit goes on in pieces; the cut never falls inside a
      // character (a continuation byte is 10xxxxxx), so every piece decodes whole.
      while (pending_.size() > max_piece_) {
        std::size_t cut = max_piece_;
        while (cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80 &&
               max_piece_ - cut < 3) {
          --cut;
        }
        if (cut == 0) cut = max_piece_;
        lines.push_back(ValidUtf8(std::string_view(pending_).substr(0, cut)));
        pending_.erase(0, cut);
      }
      break;
    }
    pending_.append(bytes.substr(0, nl + 1));
    bytes.remove_prefix(nl + 1);
    // A newline byte never sits inside a UTF-8 sequence, so a whole line decodes whole.
    lines.push_back(ValidUtf8(pending_));
    pending_.clear();
  }
  return lines;
}

std::vector<std::string> LineFramer::Finish() {
  std::vector<std::string> rest;
  if (!pending_.empty()) rest.push_back(ValidUtf8(pending_));
  pending_.clear();
  return rest;
}

std::string ValidUtf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The longest well-formed sequence starting at i, if any (1 to 4 bytes).
    std::size_t len = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (is_valid_utf8(bytes.substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace orvel
