// Small helpers of the host: origins (the page-call door compares them), percent-decoding,
// semantic versions and UTF-8 checks.

#include <gtest/gtest.h>

#include "base/semver.h"
#include "base/url.h"
#include "base/utf8.h"

namespace orvel {
namespace {

// A scheme's default port is dropped (443 for https, 80 for http) while 4096 stays, scheme and
// host go to lower case, user information disappears and an IPv6 host keeps its brackets.
TEST(Url, OriginAsTheEngineWritesIt) {
  const std::vector<std::pair<const char*, const char*>> accepted = {
      {"app://localhost/index.html", "app://localhost"},
      {"app://localhost", "app://localhost"},
      {"http://localhost:4096/a/b?c#d", "http://localhost:4096"},
      {"https://api.orvel.invalid:443/x", "https://api.orvel.invalid"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"HTTP://LocalHost:8801/", "http://localhost:8801"},
      {"http://user:pw@host.example/", "http://host.example"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const auto& [url, origin] : accepted) {
    EXPECT_EQ(origin_of(url), std::optional<std::string>(origin)) << url;
  }
  // None of these has an origin: no "://", an empty host, no scheme, a letter in the port, or a
  // scheme that starts with a digit.
  for (const char* url : {"", "about:blank", "data:text/html,x", "http:///x", "//host/x",
                          "http://host:80a/", "1http://host/"}) {
    EXPECT_EQ(origin_of(url), std::nullopt) << url;
  }
}

TEST(Url, PercentDecoding) {
  // Broken or cut-short escapes stay as written. "%00" becomes a real zero byte, so that expected
  // string is given its length of 2; a plain literal would end at the zero.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"/a%20b", "/a b"}, {"%2F%2f", "//"},   {"%e4%b8%ad", "\xe4\xb8\xad"},
      {"100%", "100%"},   {"%zz%4", "%zz%4"}, {"%00x", std::string("\0x", 2)},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(SemVer, ParsesAndRejects) {
  Result<SemVer> v = parse_semver("0.0.55");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->patch, 55u);
  Result<SemVer> pre = parse_semver("1.2.3-beta.1+build.7");
  ASSERT_TRUE(pre.ok());
  // The parts are kept without their "-" and "+", which to_string puts back.
  EXPECT_EQ(pre->pre, "beta.1");
  EXPECT_EQ(pre->build, "build.7");
  EXPECT_EQ(pre->to_string(), "1.2.3-beta.1+build.7");
  for (const char* bad : {"", "0.0", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "v1.2.3",
                          "1..3", "1.2.3-a..b"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
}

TEST(Utf8, Validity) {
  for (const char* ok : {"", "abc", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  }
  // In turn: a byte UTF-8 does not use, an overlong "/", a three-byte character cut after two, the
  // surrogate U+D800, and U+110000, one past the last code point.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe4\xb8", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace orvel
