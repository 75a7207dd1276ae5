// How a child's output is cut into the pieces the page receives: whole lines with their
// newline, however the bytes arrived, always as valid text.

#include <gtest/gtest.h>

#include "plugins/shell/line_framer.h"

namespace orvel {
namespace {

using Strings = std::vector<std::string>;

Strings Frame(const Strings& chunks) {
  LineFramer framer;
  Strings out;
  for (const std::string& c : chunks) {
    for (std::string& line : framer.Push(c)) out.push_back(std::move(line));
  }
  for (std::string& rest : framer.Finish()) out.push_back(std::move(rest));
  return out;
}

TEST(LineFramer, CutsChunksIntoLinesKeepingTheirNewlines) {
  struct Case {
    const char* name;
    Strings chunks;
    Strings lines;
  };
  const std::vector<Case> cases = {
      {"one line in one chunk", {"{\"id\":1}\n"}, {"{\"id\":1}\n"}},
      {"two lines in one chunk", {"a\nb\n"}, {"a\n", "b\n"}},
      {"a line in three chunks",
       {"{\"jsonrpc\"", ":\"2.0\",", "\"id\":3}\n"},
       {"{\"jsonrpc\":\"2.0\",\"id\":3}\n"}},
      {"a chunk that ends one line and starts the next",
       {"ab", "c\nde", "f\n"},
       {"abc\n", "def\n"}},
      {"an unfinished last line comes at the end", {"done\npart"}, {"done\n", "part"}},
      {"carriage returns stay part of the line", {"x\r\n"}, {"x\r\n"}},
      {"empty lines are lines", {"\n\n"}, {"\n", "\n"}},
      {"nothing at all", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Frame(c.chunks), c.lines);
  }
}

TEST(LineFramer, KeepsACharacterSplitAcrossChunksWhole) {
  // "中" is E4 B8 AD: cut after its first byte, it must not become two replacement marks.
  EXPECT_EQ(Frame({"\xE4", "\xB8\xAD\n"}), Strings{"中\n"});
}

TEST(LineFramer, ReplacesBytesThatAreNotText) {
  EXPECT_EQ(Frame({"a\xFF"
                   "b\n"}),
            Strings{"a\xEF\xBF\xBD"
                    "b\n"});
  EXPECT_EQ(Frame({"\xC3"}), Strings{"\xEF\xBF\xBD"});  // a character cut off by the end
}

TEST(LineFramer, PassesALongUnfinishedLineOnInPiecesCutBetweenCharacters) {
  // Pieces of at most 8 bytes: "中" (3 bytes) never straddles a cut.
  LineFramer framer(8);
  EXPECT_EQ(framer.Push("abcdef中中"), Strings{"abcdef"});
  EXPECT_EQ(framer.Push("中"), Strings{"中中"});
  EXPECT_EQ(framer.Push("xy\n"), Strings{"中xy\n"});

  // However much comes without a newline, what is held stays under the limit.
  LineFramer endless(16);
  std::size_t passed = 0;
  for (int i = 0; i < 1000; ++i) {
    for (const std::string& piece : endless.Push(std::string(100, 'z'))) {
      EXPECT_LE(piece.size(), 16u);
      passed += piece.size();
    }
  }
  Strings rest = endless.Finish();
  ASSERT_LE(rest.size(), 1u);
  EXPECT_EQ(passed + (rest.empty() ? 0 : rest[0].size()), 100000u);
}

TEST(ValidUtf8, LeavesTextAloneAndReplacesEachBadByte) {
  EXPECT_EQ(ValidUtf8("plain 文本 ✓"), "plain 文本 ✓");
  EXPECT_EQ(ValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // an overlong "/"
  EXPECT_EQ(ValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace orvel
