// The built-in front-end files: what the page origin serves for a path, with which type and
// headers, and that every front-end file comes back exactly as it is on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "config/built_in_assets.h"
#include "config/built_in_config.h"
#include "runtime/asset_scheme_handler.h"
#include "runtime/asset_server.h"
#include "support/fake_web_platform.h"

namespace orvel {
// Declared outside the unnamed namespace below; inside it, this would name a different function,
// local to this file.
const AssetTable& fixture_site_assets();
}

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLog;

std::string expected_policy() {
  // A std::string, so that the literals around it can be joined with "+". The address appears
  // three times: in connect-src, img-src and frame-src.
  const std::string b = ORVEL_BUILD_API_URL;
  return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
         "'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost http://localhost:4096 " +
         b + "; img-src 'self' blob: data: http://localhost:4096 " + b +
         "; frame-src blob: http://localhost:4096 " + b;
}

std::string read_file(const fs::path& p) {
  // Binary mode keeps line ends as they are on disk. A file that does not open reads as empty, so
  // a missing file shows up as a difference in bytes unless the test asks fs::exists first.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names are compared exactly, letter case included. The pointer leads into f.headers and holds
// only as long as f does; null means no such header.
const std::string* header(const AssetFile& f, const std::string& name) {
  for (const auto& [k, v] : f.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Compares the whole line, so even a changed order of sources or a changed space fails.
TEST(ContentSecurityPolicy, IsTheBuiltInLineByteForByte) {
  EXPECT_EQ(built_in_config().content_security_policy, expected_policy());
}

// Members are built in the order declared, so store and log must stand before the server that is
// given them. Each test gets its own set, with an empty log.
class BuiltInTable : public ::testing::Test {
 protected:
  AssetStore store{&built_in_assets(), {}, {}};
  RecordingLog log;
  AssetServer server{store, std::string(built_in_config().content_security_policy), log};
};

TEST_F(BuiltInTable, RootAndEmptyPathServeTheStartPageWithThePolicy) {
  const std::string start = read_file(fs::path(ORVEL_FRONTEND_DIR) / "index.html");
  for (const char* path : {"/", ""}) {
    SCOPED_TRACE(path);
    Result<AssetFile> f = server.get_file(path);
    ASSERT_TRUE(f.ok()) << f.error().message;
    EXPECT_EQ(f->key, "/index.html");
    EXPECT_EQ(f->content_type, "text/html");
    EXPECT_EQ(f->bytes, start);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(header(*f, "Content-Security-Policy"), nullptr);
    EXPECT_EQ(*header(*f, "Content-Security-Policy"), expected_policy());
    // No line means that neither path counts as a fallback.
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST_F(BuiltInTable, UnknownScriptFallsBackToTheStartPageAsHtml) {
  Result<AssetFile> f = server.get_file("/js/no-such-module.js");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->key, "/index.html");
  // Type and policy follow the file that is served, not the path asked for, so a missing script
  // comes back as a page and not as an error.
  EXPECT_EQ(f->content_type, "text/html");
  ASSERT_NE(header(*f, "Content-Security-Policy"), nullptr);
  EXPECT_EQ(*header(*f, "Content-Security-Policy"), expected_policy());
}

TEST_F(BuiltInTable, FontHasItsOwnTypeAndNoPolicy) {
  const fs::path font = fs::path(ORVEL_FRONTEND_DIR) / "vendor/remixicon/fonts/remixicon.woff2";
  ASSERT_TRUE(fs::exists(font)) << "the build copies the icon font from npm";
  Result<AssetFile> f = server.get_file("/vendor/remixicon/fonts/remixicon.woff2");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->key, "/vendor/remixicon/fonts/remixicon.woff2");
  EXPECT_EQ(f->content_type, "font/woff2");
  // Stricter than a missing policy: the font has no extra header at all.
  EXPECT_TRUE(f->headers.empty());
  EXPECT_EQ(f->bytes.size(), fs::file_size(font));
}

// The PDF library fetches these when a document names a font it does not carry (the Chinese
// character maps above all): without them such text is not drawn.
TEST_F(BuiltInTable, PdfCharacterMapsAndStandardFontsAreBuiltIn) {
  for (const char* key :
       {"/vendor/pdfjs/cmaps/UniGB-UCS2-H.bcmap", "/vendor/pdfjs/cmaps/Adobe-GB1-UCS2.bcmap",
        "/vendor/pdfjs/standard_fonts/FoxitSerif.pfb"}) {
    SCOPED_TRACE(key);
    // Skips the leading "/": joined to an absolute path, fs::path would drop the front-end folder.
    const fs::path file = fs::path(ORVEL_FRONTEND_DIR) / (key + 1);
    ASSERT_TRUE(fs::exists(file)) << "the build copies the PDF library's data from npm";
    Result<AssetFile> f = server.get_file(key);
    ASSERT_TRUE(f.ok()) << f.error().message;
    EXPECT_EQ(f->key, key);
    // EXPECT_TRUE on the comparison keeps a failure from printing whole binary files.
    EXPECT_TRUE(f->bytes == read_file(file));
  }
}

// Every file of the front-end folder is in the table under its path and decompresses to the
// same bytes; nothing in the table is not a file of the folder (or a test page of a test
// build).
TEST_F(BuiltInTable, EveryFrontEndFileRoundTrips) {
  const fs::path root = ORVEL_FRONTEND_DIR;
  std::set<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // generic_string writes "/" on every platform, as the keys do: js/app.js under the root
    // becomes "/js/app.js".
    std::string key = "/" + fs::relative(entry.path(), root).generic_string();
    keys.insert(key);
    // Asks the table directly, since the server answers an unknown path with the start page and
    // would hide a missing entry.
    const AssetEntry* e = built_in_assets().find(key);
    ASSERT_NE(e, nullptr) << key;
    Result<AssetFile> f = server.get_file(key);
    ASSERT_TRUE(f.ok()) << key;
    EXPECT_EQ(f->key, key);
    EXPECT_TRUE(f->bytes == read_file(entry.path())) << key << " differs";
  }
  const AssetTable& t = built_in_assets();
  // The other direction: each key in the table must have been seen on disk. rfind with position 0
  // is a test for the prefix.
  for (std::uint32_t i = 0; i < t.entry_count; ++i) {
    std::string key(t.entries[i].key);
    EXPECT_TRUE(keys.count(key) || key.rfind("/__test/", 0) == 0) << key << " has no file";
  }
}

// The fallbacks on a small site that has the pages they look for.
class FixtureSite : public ::testing::Test {
 protected:
  AssetStore store{&fixture_site_assets(), {}, {}};
  RecordingLog log;
  // A short policy is enough here, as these tests only ask whether the header is present.
  AssetServer server{store, "default-src 'self'", log};
};

// One request and what it must give: the key served, its type, whether the policy header is there,
// and the exact log lines in order.
struct ServeCase {
  const char* path;
  const char* key;
  const char* type;
  bool policy;
  std::vector<std::string> log;
};

TEST_F(FixtureSite, PathsLandOnTheirFileOrFallback) {
  // A path is tried as it is, then with ".html", then with "/index.html", and last the start page;
  // each step after the first logs a line. So "/dev/ui-kit-catalog" logs one line, "/preview-page"
  // two and "/js/missing.js" three. A closing "/" is dropped before the lookup, which is why
  // "/preview-page/" logs the same lines as "/preview-page".
  const std::vector<ServeCase> cases = {
      {"/preview-page",
       "/preview-page/index.html",
       "text/html",
       true,
       {"Asset /preview-page not found; fallback to /preview-page.html",
        "Asset /preview-page not found; fallback to /preview-page/index.html"}},
      {"/preview-page/",
       "/preview-page/index.html",
       "text/html",
       true,
       {"Asset /preview-page not found; fallback to /preview-page.html",
        "Asset /preview-page not found; fallback to /preview-page/index.html"}},
      {"/dev/ui-kit-catalog",
       "/dev/ui-kit-catalog.html",
       "text/html",
       true,
       {"Asset /dev/ui-kit-catalog not found; fallback to /dev/ui-kit-catalog.html"}},
      {"/js/missing.js",
       "/index.html",
       "text/html",
       true,
       {"Asset /js/missing.js not found; fallback to /js/missing.js.html",
        "Asset /js/missing.js not found; fallback to /js/missing.js/index.html",
        "Asset /js/missing.js not found; fallback to /index.html"}},
      {"/js/app.js", "/js/app.js", "text/javascript", false, {}},
      {"/data.json", "/data.json", "application/json", false, {}},
      {"/fonts/tiny.woff2", "/fonts/tiny.woff2", "font/woff2", false, {}},
      // Percent-decoding, both separators, empty and "." components.
      {"/dev/ui%2Dkit%2Dcatalog.html", "/dev/ui-kit-catalog.html", "text/html", true, {}},
      {"/js%2Fapp.js", "/js/app.js", "text/javascript", false, {}},
      {"/js\\app.js", "/js/app.js", "text/javascript", false, {}},
      {"//js/./app.js", "/js/app.js", "text/javascript", false, {}},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.path);
    // The cases share one log, so it is emptied for each to see only its own lines.
    log.lines.clear();
    Result<AssetFile> f = server.get_file(c.path);
    ASSERT_TRUE(f.ok()) << f.error().message;
    EXPECT_EQ(f->key, c.key);
    EXPECT_EQ(f->content_type, c.type);
    // In these cases the policy goes with the HTML pages and with nothing else.
    EXPECT_EQ(header(*f, "Content-Security-Policy") != nullptr, c.policy);
    // Compared for direct hits too, which must log nothing.
    EXPECT_EQ(log.lines, c.log);
  }
}

// Keys are exact: no letter-case folding, and a climb out of the folder is just a path that
// is not in the table.
TEST_F(FixtureSite, LookupIsExact) {
  // The answer is ok each time, so only the key shows the miss. "%00" decodes to a zero byte that
  // stays part of the key, and "/js/app" is tried with ".html" but not with ".js".
  for (const char* path : {"/INDEX.HTML", "/../../etc/passwd", "/js/app.js%00", "/js/app"}) {
    SCOPED_TRACE(path);
    Result<AssetFile> f = server.get_file(path);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->key, "/index.html");
  }
  // Asked without the server, so no fallback covers a miss: a key cut by one letter, one without
  // its leading "/" and an empty one all find nothing.
  const AssetTable& t = fixture_site_assets();
  EXPECT_NE(t.find("/js/app.js"), nullptr);
  EXPECT_EQ(t.find("/js/app.j"), nullptr);
  EXPECT_EQ(t.find("js/app.js"), nullptr);
  EXPECT_EQ(t.find(""), nullptr);
}

TEST_F(FixtureSite, SchemeServesOnlyTheAppOriginAndIgnoresQueries) {
  AssetSchemeHandler handler(server);
  // The callback writes to a local by reference, so this relies on handle answering before it
  // returns.
  auto serve = [&](const std::string& uri) {
    SchemeResponse out;
    handler.handle(SchemeRequest{uri, "GET", {}, {}, "main", "", ""},
                   [&](SchemeResponse r) { out = std::move(r); });
    return out;
  };
  // Query and fragment must be cut before the lookup; otherwise the start page would come back as
  // text/html, which the type and body checks would catch.
  SchemeResponse ok = serve("app://localhost/js/app.js?v=3#top");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/javascript");
  EXPECT_EQ(ok.body, "export const x = 1;\n");
  // The start page exists in this site, so the 404 comes from the origin and not from the path. A
  // port alone is enough to make it another origin.
  EXPECT_EQ(serve("app://elsewhere/index.html").status, 404);
  EXPECT_EQ(serve("app://localhost:8080/index.html").status, 404);
}

}  // namespace
}  // namespace orvel
