// Glob matching of scope patterns and the normalisation of path arguments.

#include <gtest/gtest.h>

#include <string>

#include "base/scope_glob.h"
#include "base/scope_path.h"
#include "temp_home.h"

namespace orvel {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(ScopeGlob, MatchesStarsWithinAndAcrossFolders) {
  const GlobCase cases[] = {
      {"/home/a/**", "/home/a", true},
      {"/home/a/**", "/home/a/b", true},
      {"/home/a/**", "/home/a/b/c/d/e/f.txt", true},
      {"/home/a/**", "/home/ab", false},
      {"/home/a/**", "/home", false},
      {"/home/a/*", "/home/a/b", true},
      {"/home/a/*", "/home/a/b/c", false},
      {"/home/a/*", "/home/a", false},
      {"/home/*/x", "/home/b/x", true},
      {"/home/*/x", "/home/b/c/x", false},
      {"/a/**/b", "/a/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/a/x/y/c", false},
      {"/a/*.txt", "/a/x.txt", true},
      {"/a/*.txt", "/a/.txt", true},
      {"/a/*.txt", "/a/x.txt.bak", false},
      {"/a/*x*y", "/a/1x2x3y", true},
      {"/a/*x*y", "/a/1x2x3yz", false},
      // No wildcard but "*": "?" and brackets are plain characters.
      {"/a/?", "/a/b", false},
      {"/a/[b]", "/a/b", false},
      {"/a/[b]", "/a/[b]", true},
      {"http://localhost:4096/**", "http://localhost:4096", true},
      {"http://localhost:4096/**", "http://localhost:4096/", true},
      {"http://localhost:4096/**", "http://localhost:4096/app/index.html?x=1", true},
      {"http://localhost:4096/**", "http://localhost:40960/", false},
      {"http://localhost:4096/**", "http://localhost:4096.example.com/", false},
      {"http://localhost:4096/**", "http://localhost:4096@example.com/", false},
      {"http://localhost:4096/**", "https://localhost:4096/", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "", false},
  };
  for (const GlobCase& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text, CaseRule::kRespect), c.matches)
        << c.pattern << " against " << c.text;
  }
}

TEST(ScopeGlob, LetterCaseFollowsTheRule) {
  EXPECT_FALSE(GlobMatch("/home/alice/**", "/home/ALICE/notes.txt", CaseRule::kRespect));
  EXPECT_TRUE(GlobMatch("/home/alice/**", "/home/ALICE/notes.txt", CaseRule::kIgnore));
  EXPECT_TRUE(GlobMatch("/home/*.TXT", "/home/a.txt", CaseRule::kIgnore));
  EXPECT_FALSE(GlobMatch("/home/*.TXT", "/home/a.txt", CaseRule::kRespect));
  // This build runs on a file system where letter case makes another name.
  EXPECT_EQ(kFileSystemCase, CaseRule::kRespect);
}

TEST(ScopeGlob, LiteralPartsKeepTheirStars) {
  // A folder name holding "*" that was substituted into a pattern stays that name.
  GlobPattern pattern = {{"", true}, {"a*b", true}, {"**", false}};
  EXPECT_TRUE(GlobMatch(pattern, "/a*b/x", CaseRule::kRespect));
  EXPECT_FALSE(GlobMatch(pattern, "/aXb/x", CaseRule::kRespect));
  GlobPattern literal_stars = {{"", true}, {"**", true}};
  EXPECT_TRUE(GlobMatch(literal_stars, "/**", CaseRule::kRespect));
  EXPECT_FALSE(GlobMatch(literal_stars, "/x/y", CaseRule::kRespect));
}

TEST(ScopeGlob, ManyStarsDoNotBlowUp) {
  std::string text = "/" + std::string(5000, 'a');
  EXPECT_FALSE(GlobMatch("/*a*a*a*a*a*a*a*a*a*a*b", text, CaseRule::kRespect));
  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "/d";
  EXPECT_FALSE(GlobMatch("/**/**/**/**/**/x", deep, CaseRule::kRespect));
  EXPECT_TRUE(GlobMatch("/**/**/**/**/**/d", deep, CaseRule::kRespect));
}

TEST(ScopePath, NormalizesLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c/./", "/a/c"}, {"/..", "/"},         {"/../../etc/passwd", "/etc/passwd"},
      {"//a//b", "/a/b"},       {"/", "/"},           {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},        {"/a/...", "/a/..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizePathLexically(in), out) << in;
}

TEST(ScopePath, TurnsFileUrlsIntoPaths) {
  const std::pair<const char*, const char*> accepted[] = {
      {"file:///a/b.txt", "/a/b.txt"},
      {"file://localhost/a%20b", "/a b"},
      {"FILE:///x", "/x"},
      {"file:///%E6%96%87%E4%BB%B6", "/\xE6\x96\x87\xE4\xBB\xB6"},
      {"file:///a/%2e%2e/b", "/a/../b"},
  };
  for (const auto& [url, path] : accepted) {
    Result<std::string> r = FileUrlToPath(url);
    ASSERT_TRUE(r.ok()) << url << ": " << r.error().message;
    EXPECT_EQ(r.value(), path);
  }
  const char* rejected[] = {
      "file://example.com/a",
      "file:///a%zz",
      "file:///a%2",
      "file:///a%00b",
      "file:///a?x=1",
      "file:///a#f",
      "file:/a",
      "http://localhost/a",
      "file://",
  };
  for (const char* url : rejected) {
    Result<std::string> r = FileUrlToPath(url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_NE(r.error().message.find(url), std::string::npos) << r.error().message;
  }
}

TEST(ScopePath, RefusesArgumentsThatAreNotAbsolutePaths) {
  const std::string rejected[] = {
      "",      "notes.txt",   "./notes.txt",           "../etc/passwd", "$HOME/notes.txt",
      "$HOME", "~/notes.txt", std::string("/a\0b", 4),
  };
  for (const std::string& arg : rejected) {
    EXPECT_FALSE(CanonicalArgumentPath(arg).ok()) << arg;
  }
  Result<std::string> r = CanonicalArgumentPath("$HOME/notes.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "$HOME/notes.txt: not an absolute path");
}

TEST(ScopePath, ResolvesLinksAsTheSystemWould) {
  testing::TempHome t;
  t.MakeFile("real/dir/file.txt");
  t.MakeFile("outside/x.txt");
  t.Link("links/abs", t.Path("real/dir"));
  t.Link("links/rel", "../real/dir");
  t.Link("links/chain", "rel");
  t.Link("links/out", t.Path("outside/sub"));
  t.MakeDir("outside/sub");
  t.Link("links/loop-a", "loop-b");
  t.Link("links/loop-b", "loop-a");

  const std::pair<std::string, std::string> cases[] = {
      {t.Path("links/abs/file.txt"), t.Path("real/dir/file.txt")},
      {t.Path("links/rel/file.txt"), t.Path("real/dir/file.txt")},
      {t.Path("links/chain/file.txt"), t.Path("real/dir/file.txt")},
      // ".." after a link leaves the link's target, not the folder that holds the link.
      {t.Path("links/out/../x.txt"), t.Path("outside/x.txt")},
      // Missing parts are kept: a file about to be created.
      {t.Path("links/abs/new/deeper.txt"), t.Path("real/dir/new/deeper.txt")},
      {t.Path("real/./dir//file.txt"), t.Path("real/dir/file.txt")},
      {"file://" + t.Path("links/abs/file.txt"), t.Path("real/dir/file.txt")},
  };
  for (const auto& [in, out] : cases) {
    Result<std::string> r = CanonicalArgumentPath(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().message;
    EXPECT_EQ(r.value(), out) << in;
  }
  Result<std::string> loop = CanonicalArgumentPath(t.Path("links/loop-a/x"));
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().message.find("too many levels of symbolic links"), std::string::npos);
}

}  // namespace
}  // namespace orvel
