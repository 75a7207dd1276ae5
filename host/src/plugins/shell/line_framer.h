// Cuts a child's output into lines as it arrives in pieces of any size: a line is passed on
// once its newline has come (the newline kept), and what is left at the end of the stream
// is passed on as a last piece. A line that grows past `max_piece` bytes without its newline
// is passed on in pieces of about that size, cut between characters, so that a child that
// never ends its line cannot make the host hold its output without bound. Bytes that are not
// UTF-8 become U+FFFD, so that every piece is text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel {

class LineFramer {
 public:
  static constexpr std::size_t kDefaultMaxPiece = 1 << 20;

  explicit LineFramer(std::size_t max_piece = kDefaultMaxPiece) : max_piece_(max_piece) {}

  // The lines completed by `bytes`, in order.
  std::vector<std::string> Push(std::string_view bytes);
  // The unfinished last line, if any (the stream has ended).
  std::vector<std::string> Finish();

 private:
  std::size_t max_piece_;
  std::string pending_;
};

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

}  // namespace orvel
