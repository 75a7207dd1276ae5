// The update check and install: the endpoint's address, the release record's rules and error
// texts, version precedence, minisign signatures (made by the real minisign program), and the
// plug-in's check and download over a scripted HTTP client, replacing a program file in a
// temporary folder.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/semver.h"
#include "platform/program_file.h"
#include "plugins/updater/minisign.h"
#include "plugins/updater/release_record.h"
#include "plugins/updater/updater_plugin.h"
#include "runtime/app.h"
#include "runtime/app_builder.h"
#include "support/fake_web_platform.h"
#include "temp_home.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The length libsodium gives includes the closing NUL, so the buffer is made that large and the
// last byte is cut off afterwards. Three bytes such as "sig" need a buffer of 5 and yield the 4
// characters "c2ln"; left uncut, the NUL would travel along inside the JSON and the settings.
std::string base64(std::string_view data) {
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A file that cannot be opened reads as an empty string rather than failing, so a test that
// compares contents reports a missing file as a mismatch with "".
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The old content is dropped first, and the stream is flushed and closed on return, so a program
// started right afterwards, such as minisign, sees the complete file.
void write(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// ---------------------------------------------------------------------------------------------
// The endpoint's address.

TEST(UpdateEndpoint, EveryPlaceholderIsReplacedInBothForms) {
  const std::map<std::string, std::string> values = {{"current_version", "0.0.55"},
                                                     {"target", "linux"},
                                                     {"arch", "x86_64"},
                                                     {"bundle_type", "bin"}};
  // Between them the cases cover braces written plainly, percent-encoded in upper case and
  // percent-encoded in lower case, a placeholder used twice, one in the query string, and an
  // unknown name, which stays in the address as it was written.
  struct Case {
    const char* templ;
    const char* want;
  } cases[] = {
      {"https://h/api/desktop/update/{{target}}/{{arch}}/{{current_version}}",
       "https://h/api/desktop/update/linux/x86_64/0.0.55"},
      {"https://h/u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
       "https://h/u/linux/x86_64/0.0.55"},
      {"https://h/u/%7b%7btarget%7d%7d?k={{bundle_type}}&v={{current_version}}",
       "https://h/u/linux?k=bin&v=0.0.55"},
      {"https://h/u/{{target}}-{{target}}/{{unknown}}", "https://h/u/linux-linux/{{unknown}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_endpoint(c.templ, values), c.want) << c.templ;
}

// ---------------------------------------------------------------------------------------------
// The release record.

TEST(ReleaseRecord, AcceptedRecords) {
  // An empty optional in notes or date means that the parsed record must hold no value there,
  // which is different from holding an empty string.
  struct Case {
    const char* name;
    const char* body;
    const char* version;
    std::optional<std::string> notes, date;
  } cases[] = {
      {"top-level url and signature",
       R"({"version":"0.0.56","url":"https://h/p","signature":"c2ln"})",
       "0.0.56",
       {},
       {}},
      {"notes and date",
       R"({"version":"1.0.0-beta.2","notes":"修复","pub_date":"2026-12-16T10:00:00Z",
         "url":"https://h/p","signature":"c2ln"})",
       "1.0.0-beta.2", "修复", "2026-12-16T10:00:00Z"},
      {"date with a fraction and an offset",
       R"({"version":"0.0.56","pub_date":"2024-02-29T23:59:60.25+08:00","url":"u","signature":"s"})",
       "0.0.56",
       {},
       "2024-02-29T23:59:60.25+08:00"},
      {"platforms without top-level fields",
       R"({"version":"0.0.56","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
       "0.0.56",
       {},
       {}},
      {"null notes and date count as absent",
       R"({"version":"0.0.56","notes":null,"pub_date":null,"url":"u","signature":"s"})",
       "0.0.56",
       {},
       {}},
  };
  for (const Case& c : cases) {
    Result<ReleaseRecord> r = parse_release_record(c.body);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->version_text, c.version) << c.name;
    EXPECT_EQ(r->notes, c.notes) << c.name;
    EXPECT_EQ(r->pub_date, c.date) << c.name;
    // The raw record is compared as parsed JSON, so spacing and key order do not matter, but each
    // field of the response has to survive, including those that were null.
    EXPECT_EQ(r->raw, nlohmann::json::parse(c.body)) << c.name;
  }
}

// Each body breaks one rule, and the whole error text is compared, so rewording a message in the
// parser needs the same change here.
TEST(ReleaseRecord, RejectedRecords) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"no url", R"({"version":"0.0.56","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {"no signature", R"({"version":"0.0.56","url":"u"})",
       "the `signature` field was not set on the updater response"},
      {"date without a zone",
       R"({"version":"0.0.56","pub_date":"2026-12-16T10:00:00","url":"u","signature":"s"})",
       "invalid value for `pub_date`: missing time zone offset"},
      {"date that is no date",
       R"({"version":"0.0.56","pub_date":"yesterday","url":"u","signature":"s"})",
       "invalid value for `pub_date`: premature end of input"},
      {"February 30th",
       R"({"version":"0.0.56","pub_date":"2026-02-30T10:00:00Z","url":"u","signature":"s"})",
       "invalid value for `pub_date`: day out of range"},
      {"hour 24",
       R"({"version":"0.0.56","pub_date":"2026-12-16T24:00:00Z","url":"u","signature":"s"})",
       "invalid value for `pub_date`: time out of range"},
      {"no version", R"({"url":"u","signature":"s"})",
       "the `version` field was not set on the updater response"},
      {"version that is not semantic", R"({"version":"v0.0.56","url":"u","signature":"s"})",
       "invalid value for `version`: invalid semantic version \"v0.0.56\""},
      {"version as a number", R"({"version":56,"url":"u","signature":"s"})",
       "invalid value for `version`: expected a string"},
      {"notes as a list", R"({"version":"0.0.56","notes":["a"],"url":"u","signature":"s"})",
       "invalid value for `notes`: expected a string"},
      {"platforms as a list", R"({"version":"0.0.56","platforms":[]})",
       "invalid value for `platforms`: expected an object"},
      {"broken JSON", R"({"version":"0.0.56",)", "the updater response is not valid JSON"},
      {"not an object", R"(["0.0.56"])", "the updater response is not a JSON object"},
  };
  for (const Case& c : cases) {
    Result<ReleaseRecord> r = parse_release_record(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

// The keys run from the more specific to the more general. The helper wraps a platforms object in
// a minimal record and dereferences the parse result unchecked, so a fragment given to it must
// pass parse_release_record; what is wrong inside a platform entry has to come out of
// select_download.
TEST(ReleaseRecord, PlatformKeysAreTriedInOrder) {
  const std::vector<std::string> keys = {"linux-x86_64-bin", "linux-x86_64"};
  auto pick = [&](const char* platforms) {
    return select_download(
        *parse_release_record(std::string(R"({"version":"0.0.56","platforms":)") + platforms + "}"),
        keys);
  };
  // The record lists the general key first and the specific one second, yet "first" must win: the
  // order of the wanted keys decides, not the order in the response.
  Result<ReleaseDownload> both = pick(
      R"({"linux-x86_64":{"url":"second","signature":"s2"},"linux-x86_64-bin":{"url":"first","signature":"s1"}})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->url, "first");
  EXPECT_EQ(both->signature, "s1");
  Result<ReleaseDownload> second = pick(R"({"linux-x86_64":{"url":"second","signature":"s2"}})");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->url, "second");

  Result<ReleaseDownload> neither = pick(R"({"windows-x86_64":{"url":"w","signature":"s"}})");
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().message,
            "neither the platform `linux-x86_64-bin` nor `linux-x86_64` was found in the "
            "response `platforms` object");
  // The entry for the platform exists but lacks its url. The parser lets such a record through,
  // and the error, raised on selection, names the key that was found.
  Result<ReleaseDownload> no_url = pick(R"({"linux-x86_64":{"signature":"s"}})");
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error().message, "the `url` field was not set for the platform `linux-x86_64`");

  // Without a platforms object the keys play no part, and the url and signature at the top level
  // are used.
  Result<ReleaseDownload> top = select_download(
      *parse_release_record(R"({"version":"0.0.56","url":"top","signature":"s"})"), keys);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->url, "top");
}

// ---------------------------------------------------------------------------------------------
// Version precedence.

TEST(SemVerPrecedence, OrderedPairs) {
  // Each version sorts before the next.
  const char* ordered[] = {
      "0.0.9",       "0.0.55",        "0.0.56-alpha",   "0.0.56-alpha.1", "0.0.56-alpha.beta",
      "0.0.56-beta", "0.0.56-beta.2", "0.0.56-beta.11", "0.0.56-rc.1",    "0.0.56",
      "0.1.0",       "1.0.0",         "2.0.0",          "10.0.0",
  };
  // Neighbours are compared in both directions, so a comparison that gave the same sign whichever
  // way round would fail. The 14 versions make 13 pairs; among them 0.0.9 before 0.0.55 and beta.2
  // before beta.11 catch a comparison of digits as text.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SemVer a = *parse_semver(ordered[i]), b = *parse_semver(ordered[i + 1]);
    EXPECT_LT(compare_semver(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata takes no part in precedence: build.1 and build.2 of the same version count as
  // equal, so neither would be offered as an update to the other.
  EXPECT_EQ(compare_semver(*parse_semver("0.0.56+build.1"), *parse_semver("0.0.56+build.2")), 0);
  EXPECT_EQ(compare_semver(*parse_semver("0.0.55"), *parse_semver("0.0.55")), 0);
}

// ---------------------------------------------------------------------------------------------
// Signatures, made by the minisign program.

class Minisign {
 public:
  // Makes a fresh key pair in the given folder. -W leaves the secret key without a password, as a
  // prompt would hang the test, and -f overwrites keys already there. Two signers need different
  // folders, or the second would replace the keys of the first.
  explicit Minisign(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    run("minisign -G -W -f -p '" + pub().string() + "' -s '" + key().string() + "' >/dev/null");
  }
  fs::path pub() const { return dir_ / "key.pub"; }
  fs::path key() const { return dir_ / "key.sec"; }
  // The configuration's form of the public key.
  std::string pubkey_base64() const { return base64(read(pub())); }
  // The release's form of a signature of `data`.
  std::string sign(std::string_view data, const std::string& trusted_comment, bool legacy = false,
                   const std::string& name = "file") const {
    // Data and signature are written under fixed names, so a later call with the same name
    // overwrites both files. Callers keep the returned text; whoever reads the .minisig file
    // directly gets the signature made last.
    fs::path file = dir_ / name;
    write(file, data);
    fs::path sig = dir_ / (name + ".minisig");
    // The paths and the trusted comment are put in single quotes for the shell, so none of them
    // may contain a single quote. A tab inside the comment passes through unchanged.
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + key().string() + "' -m '" +
        file.string() + "' -x '" + sig.string() + "' -t '" + trusted_comment + "' >/dev/null");
    // What is encoded is the whole signature file, comment lines included, because that is the
    // form the release record carries.
    return base64(read(sig));
  }

 private:
  static void run(const std::string& command) {
    // ASSERT_EQ needs a function returning void and leaves only this one: after a failed command
    // the test is marked as failed, but the constructor or sign() that called it carries on.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  fs::path dir_;
};

// Does the three steps in a row: parse the signature, parse the key, verify. The signature comes
// first, so if both were malformed its error would be the one returned.
Status verify(const std::string& pubkey, const std::string& signature, std::string_view data) {
  Result<MinisignSignature> sig = parse_minisign_signature(signature);
  if (!sig.ok()) return sig.error();
  Result<MinisignPublicKey> key = parse_minisign_public_key(pubkey);
  if (!key.ok()) return key.error();
  return verify_minisign(*key, *sig, data);
}

TEST(MinisignSignature, Table) {
  testing::TempHome home;
  Minisign signer(home.Path("keys"));
  Minisign other(home.Path("other-keys"));
  // 70016 bytes: a first line of 16 and then 70000 times x. Flipping the lowest bit of byte 20
  // turns one x into y, so the tampered copy has the same length and differs in a single bit.
  const std::string data = "the new program\n" + std::string(70000, 'x');
  const std::string pre = signer.sign(data, "version:0.0.56");
  const std::string legacy = signer.sign(data, "version:0.0.56", /*legacy=*/true);
  std::string tampered = data;
  tampered[20] ^= 1;
  // A trusted comment edited after signing: the version would change.
  std::string sig_text = read(fs::path(home.Path("keys")) / "file.minisig");
  std::string edited_comment = sig_text;
  // Both version texts are six characters long, so nothing else in the file moves. The file read
  // here holds the legacy signature, the last one made under that name. If the version were not
  // found, replace would throw instead of leaving the text unedited.
  edited_comment.replace(edited_comment.find("0.0.56"), 6, "0.0.57");

  struct Case {
    const char* name;
    std::string pubkey, signature, data;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"pre-hashed", signer.pubkey_base64(), pre, data, nullptr},
      {"legacy", signer.pubkey_base64(), legacy, data, nullptr},
      {"tampered, pre-hashed", signer.pubkey_base64(), pre, tampered,
       "The signature verification failed"},
      {"tampered, legacy", signer.pubkey_base64(), legacy, tampered,
       "The signature verification failed"},
      {"truncated", signer.pubkey_base64(), pre, data.substr(0, data.size() - 1),
       "The signature verification failed"},
      {"wrong key", other.pubkey_base64(), pre, data, "The signature verification failed"},
      {"trusted comment edited", signer.pubkey_base64(), base64(edited_comment), data,
       "The signature verification failed"},
      {"signature not base64", signer.pubkey_base64(), "not base64 at all!", data,
       "the `signature` field is not valid base64: it must hold the whole content of the "
       "signature file, base64-encoded"},
      {"signature is base64 of something else", signer.pubkey_base64(), base64("hello"), data,
       "Invalid encoding in minisign data"},
      {"signature line cut short", signer.pubkey_base64(),
       base64("untrusted comment: x\nRURXpNXi\ntrusted comment: version:0.0.56\nAAAA\n"), data,
       "Invalid encoding in minisign data"},
      {"key not base64", "%%%", pre, data, "Invalid encoding in minisign data"},
      {"key is base64 of something else", base64("untrusted comment: k\nAAAA\n"), pre, data,
       "Invalid encoding in minisign data"},
  };
  // The error text doubles as the expected result: a null pointer means the signature must be
  // accepted, and any other value must equal the message exactly.
  for (const Case& c : cases) {
    Status s = verify(c.pubkey, c.signature, c.data);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.message(), c.error) << c.name;
    }
  }
}

TEST(MinisignSignature, BothKindsAreRecognisedAndTheTrustedCommentRead) {
  testing::TempHome home;
  Minisign signer(home.Path("keys"));
  // Signed without the legacy flag, so the signature must be recognised as pre-hashed. The tab
  // between the two fields of the trusted comment has to come back as it was signed.
  Result<MinisignSignature> pre =
      parse_minisign_signature(signer.sign("x", "timestamp:1\tversion:1.2.3-rc.1"));
  Result<MinisignSignature> legacy =
      parse_minisign_signature(signer.sign("x", "version:0.0.56", true));
  ASSERT_TRUE(pre.ok() && legacy.ok());
  EXPECT_TRUE(pre->prehashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(pre->trusted_comment, "timestamp:1\tversion:1.2.3-rc.1");

  // The version runs from "version:" to the next blank or tab, so "release version:2.0.0 stable"
  // gives 2.0.0. A name with nothing after it gives none, and "myversion:" does not count, as the
  // name must start a word.
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  } cases[] = {
      {"version:0.0.56", "0.0.56"},
      {"timestamp:1700000000\tfile:orvel-desktop\tversion:0.0.56\thashed", "0.0.56"},
      {"release version:2.0.0 stable", "2.0.0"},
      {"timestamp:1700000000\tfile:orvel-desktop", std::nullopt},
      {"version:", std::nullopt},
      {"myversion:0.0.56", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
}

// ---------------------------------------------------------------------------------------------
// The plug-in over a scripted HTTP client.

struct Scripted {
  // Not explicit, so that tests can write an answer as a braced list. {200, text} means the whole
  // body, its length announced, in pieces of 4096 bytes and without a network error.
  Scripted(long status = 200, std::string body = "", bool content_length = true,
           std::size_t piece = 4096, std::optional<std::string> cut = std::nullopt,
           std::size_t cut_after = 0)
      : status(status),
        body(std::move(body)),
        content_length(content_length),
        piece(piece),
        cut(std::move(cut)),
        cut_after(cut_after) {}
  long status;
  std::string body;
  bool content_length;             // the head says how long the body is
  // Must be above zero, because the sending loop advances by this amount.
  std::size_t piece;               // bytes per body piece
  std::optional<std::string> cut;  // a network error after cut_after bytes of the body
  // Must not exceed the size of the body, as the pieces are cut from it up to this point. With 0
  // the error arrives straight after the head.
  std::size_t cut_after;
};

// Answers each request from a thread of its own, so the plug-in gets its callbacks off the test's
// thread, as it may with a real client. Answers are looked up by the exact URL; an address without
// a script fails like an unknown host.
class ScriptedHttp final : public HttpClient {
 public:
  // Destroying a std::thread that was not joined ends the process, so each answer is waited for
  // here, including those whose result the test no longer looks at.
  ~ScriptedHttp() override {
    for (auto& t : threads_) t.join();
  }
  // Replaces whatever was scripted for this URL, including answers not yet used, which lets a test
  // go through several cases with one client.
  void answer(const std::string& url, std::vector<Scripted> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[url] = std::move(answers);
  }
  // Hands out a copy made under the lock, so the caller can walk through it while further requests
  // are being recorded.
  std::vector<HttpRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void get(HttpRequest request, std::shared_ptr<HttpResponseSink> sink) override {
    Scripted a;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      auto it = answers_.find(request.url);
      if (it != answers_.end() && !it->second.empty()) {
        a = it->second.front();
        // Answers are used up in order, but the last one stays and repeats. With {500, 200} the
        // first request gets 500 and each later one 200; a single answer serves any number of
        // requests.
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        known = true;
      }
    }
    // The answer is captured by value and the sink by shared pointer, because the thread goes on
    // after get() has returned. Whichever way it ends, done() is called exactly once.
    threads_.emplace_back([a, known, sink] {
      if (!known) return sink->done(MakeError("Could not resolve host"));
      HttpResponseHead head{
          a.status, a.content_length ? std::optional<std::uint64_t>(a.body.size()) : std::nullopt};
      // False from the sink means that it wants no more. The transfer then ends with an ok status,
      // so the reason for stopping has to be remembered by the sink itself.
      if (!sink->head(head)) return sink->done({});
      std::size_t end = a.cut ? a.cut_after : a.body.size();
      for (std::size_t at = 0; at < end; at += a.piece) {
        // The last piece is shortened to what is left: a body of 10027 bytes in pieces of 4096
        // arrives as 4096, 4096 and 1835.
        if (!sink->body(std::string_view(a.body).substr(at, std::min(a.piece, end - at)))) {
          return sink->done({});
        }
      }
      // A cut body ends with the scripted error after its pieces were delivered, so the receiver
      // has already taken in part of the data when it learns of the failure.
      sink->done(a.cut ? Status(MakeError(*a.cut)) : Status());
    });
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Scripted>> answers_;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> threads_;
};

struct Outcome {
  bool done = false;
  bool ok = false;
  std::string payload;
  // Parsing throws on text that is not JSON, and errors arrive as plain text, so ok is to be
  // checked before this is used.
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

constexpr char kEndpoint[] =
    "https://updates.test/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
// The endpoint above filled in for version 0.0.55, the version that start() configures. The
// scripted client matches addresses exactly, so the two have to change together.
constexpr char kCheckUrl[] = "https://updates.test/api/desktop/update/linux/x86_64/0.0.55";
constexpr char kPackageUrl[] = "https://updates.test/files/orvel-desktop";

// A test usually calls start(), scripts the release record with offer(), calls check for a rid,
// scripts the package and then calls install() with that rid. The program being replaced is a
// small file in the temporary folder, never the running test.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = std::make_unique<Minisign>(home_.Path("keys"));
    program_ = fs::path(home_.Path("app")) / "orvel-desktop";
    fs::create_directories(program_.parent_path());
    write(program_, kOld);
    // The mode is set explicitly so that a test can check whether the new program is executable
    // like the old one.
    fs::permissions(program_, fs::perms(0755));
  }

  // May be called again within a test and then acts as a restart: application, window and plug-in
  // are new, while the program file, the scripted answers and the recorded requests remain.
  // Pointers to the earlier window and plug-in are replaced along with them.
  void start(std::vector<std::string> endpoints = {kEndpoint}, bool replaceable = true) {
    record_ = std::make_shared<testing::FakePlatformRecord>();
    AppBuilder builder(std::make_unique<testing::FakeWebPlatform>(record_));
    AppContext ctx;
    ctx.config.version = "0.0.55";
    ctx.config.package_name = "orvel-desktop";
    ctx.config.plugin_settings = {
        {"updater", {{"endpoints", endpoints}, {"pubkey", signer_->pubkey_base64()}}}};
    Result<std::unique_ptr<App>> app = builder.build(std::move(ctx));
    ASSERT_TRUE(app.ok());
    app_ = std::move(*app);
    WindowSpec spec;
    spec.label = "main";
    spec.url = "app://localhost/index.html";
    Result<WebWindow*> w = app_->create_window(spec);
    ASSERT_TRUE(w.ok());
    // The cast holds because the application was built over the fake platform, whose windows are
    // of this type.
    window_ = static_cast<testing::FakeWebWindow*>(*w);
    UpdaterServices services;
    services.http = &http_;
    // An empty path tells the plug-in that the program cannot be replaced where it is.
    services.program_path = replaceable ? program_.string() : "";
    auto plugin = std::make_unique<UpdaterPlugin>(services);
    // The address is taken before ownership moves to the application; it is valid until the next
    // start() replaces that application.
    plugin_ = plugin.get();
    ASSERT_TRUE(app_->register_plugin(std::move(plugin)).ok());
  }

  // Hands the operation straight to the plug-in, without the router or a permission check. The
  // outcome is shared with the responder, so an answer that came after the wait had ended would
  // still have a place to go; the caller would then see done and ok as false.
  Outcome call(const std::string& op, nlohmann::json args = nlohmann::json::object()) {
    auto out = std::make_shared<Outcome>();
    CommandRequest r;
    r.name = "updater." + op;
    r.args = std::move(args);
    r.caller = {"main", "app://localhost", "app://localhost/index.html", true};
    r.responder = CommandResponder(r.name, [out](CommandResponder::Outcome o) {
      *out = {true, o.ok, std::move(o.payload)};
    });
    CommandScope scope;
    EXPECT_TRUE(plugin_->handle_operation(op, r, scope));
    EXPECT_TRUE(record_->run_until([&] { return out->done; })) << op << " not answered";
    return *out;
  }

  void offer(const std::string& record) { http_.answer(kCheckUrl, {{200, record}}); }
  // The platform entry uses the general key linux-x86_64, so finding it also relies on the
  // fallback from linux-x86_64-bin. The version given here is only the offered one; the signed one
  // is inside the signature.
  std::string release(const std::string& version, const std::string& signature) {
    return nlohmann::json({{"version", version},
                           {"notes", "新版本"},
                           {"platforms",
                            {{"linux-x86_64", {{"url", kPackageUrl}, {"signature", signature}}}}}})
        .dump();
  }

  // The messages the page's channel 9 heard, in order.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    // Packets without a message are skipped, so counts of events are counts of what the plug-in
    // itself sent on the channel.
    for (nlohmann::json& packet : testing::CallbackValues(window_->scripts_run, 9)) {
      if (packet.contains("message")) out.push_back(packet["message"]);
    }
    return out;
  }

  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(program_.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // Listing the whole folder also reveals a temporary file left behind.
    std::sort(names.begin(), names.end());
    return names;
  }

  Outcome install(int rid) {
    // The channel number has to be the one events() reads.
    return call("downloadAndInstall", {{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
  }

  static constexpr char kOld[] = "#!/bin/sh\necho old program\n";
  // Declared first and so destroyed last: the keys and the program file lie inside this folder,
  // and the environment stays redirected until the application is gone.
  testing::TempHome home_;
  std::unique_ptr<Minisign> signer_;
  fs::path program_;
  // Declared before the application, so it outlives the plug-in, which holds a plain pointer to
  // it.
  ScriptedHttp http_;
  std::shared_ptr<testing::FakePlatformRecord> record_;
  std::unique_ptr<App> app_;
  testing::FakeWebWindow* window_ = nullptr;
  UpdaterPlugin* plugin_ = nullptr;
};

TEST_F(UpdaterTest, CheckAnswers) {
  start();
  struct Case {
    const char* name;
    std::vector<Scripted> answers;
    bool ok;
    std::string want;  // "null", the offered version, or the error text
  } cases[] = {
      {"no content", {{204, ""}}, true, "null"},
      {"the same version",
       {{200, R"({"version":"0.0.55","url":"https://h/p","signature":"s"})"}},
       true,
       "null"},
      {"an older version",
       {{200, R"({"version":"0.0.54","url":"https://h/p","signature":"s"})"}},
       true,
       "null"},
      {"a pre-release of the running version",
       {{200, R"({"version":"0.0.55-rc.1","url":"https://h/p","signature":"s"})"}},
       true,
       "null"},
      {"a newer version",
       {{200, R"({"version":"0.0.56","url":"https://h/p","signature":"s"})"}},
       true,
       "0.0.56"},
      {"server error",
       {{500, "oops"}},
       false,
       "Could not fetch a valid release JSON from the remote"},
      {"not found", {{404, ""}}, false, "Could not fetch a valid release JSON from the remote"},
      {"bad record",
       {{200, R"({"version":"0.0.56","signature":"s"})"}},
       false,
       "the `url` field was not set on the updater response"},
      {"bad date",
       {{200, R"({"version":"0.0.56","pub_date":"soon","url":"https://h/p","signature":"s"})"}},
       false,
       "invalid value for `pub_date`: premature end of input"},
      {"neither platform key",
       {{200,
         R"({"version":"0.0.56","platforms":{"windows-x86_64-nsis":{"url":"https://h/p","signature":"s"}}})"}},
       false,
       "neither the platform `linux-x86_64-bin` nor `linux-x86_64` was found in the response "
       "`platforms` object"},
      {"network error",
       {{200, "", true, 4096, std::string("Connection refused"), 0}},
       false,
       "Connection refused"},
      // The installer is fetched over https only, as the endpoint is.
      {"a plain http download",
       {{200, R"({"version":"0.0.56","url":"http://h/p","signature":"s"})"}},
       false,
       "The update's download URL must use a secure protocol like `https`."},
      {"a plain http download of the platform",
       {{200,
         R"({"version":"0.0.56","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s"}}})"}},
       false,
       "The update's download URL must use a secure protocol like `https`."},
      {"a download without a scheme",
       {{200, R"({"version":"0.0.56","url":"//h/p","signature":"s"})"}},
       false,
       "The update's download URL must use a secure protocol like `https`."},
  };
  // One application serves all the cases, each with a new script for the same address. A version
  // that is not newer is a success with null, not an error, so ok is compared first and the
  // payload is parsed only for an offered version.
  for (Case& c : cases) {
    http_.answer(kCheckUrl, c.answers);
    Outcome o = call("check");
    ASSERT_EQ(o.ok, c.ok) << c.name << ": " << o.payload;
    if (!c.ok) {
      EXPECT_EQ(o.payload, c.want) << c.name;
    } else if (c.want == "null") {
      EXPECT_EQ(o.payload, "null") << c.name;
    } else {
      EXPECT_EQ(o.json()["version"], c.want) << c.name;
    }
  }
  // Every request asked for JSON as this program.
  for (const HttpRequest& r : http_.requests()) {
    EXPECT_EQ(r.url, kCheckUrl);
    // The map allows lookup by name. A header that was not sent reads as an empty string and so
    // fails the comparison.
    std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
    EXPECT_EQ(h["Accept"], "application/json");
    EXPECT_EQ(h["User-Agent"], "orvel-desktop/0.0.55");
  }
}

TEST_F(UpdaterTest, TheCheckResultCarriesTheRecord) {
  start();
  const std::string body =
      R"({"version":"0.0.56","notes":"<b>快</b>","pub_date":"2026-12-16T10:00:00Z","url":"https://h/p","signature":"s"})";
  offer(body);
  Outcome first = call("check");
  ASSERT_TRUE(first.ok) << first.payload;
  nlohmann::json r = first.json();
  EXPECT_EQ(r["currentVersion"], "0.0.55");
  EXPECT_EQ(r["version"], "0.0.56");
  EXPECT_EQ(r["date"], "2026-12-16T10:00:00Z");
  EXPECT_EQ(r["body"], "<b>快</b>");
  // The page gets the record as the server sent it, next to the fields picked out of it.
  EXPECT_EQ(r["rawJson"], nlohmann::json::parse(body));
  EXPECT_TRUE(r["rid"].is_number());
  // Each check that finds an update keeps a new one.
  offer(R"({"version":"0.0.56","url":"https://h/p","signature":"s"})");
  Outcome second = call("check");
  // The rid names one found update, so even the same version found twice must get two numbers.
  EXPECT_NE(second.json()["rid"], r["rid"]);
  EXPECT_TRUE(second.json()["date"].is_null());
  EXPECT_TRUE(second.json()["body"].is_null());
}

TEST_F(UpdaterTest, TheNextEndpointIsAskedAfterAFailure) {
  start({"https://a.test/{{current_version}}", "https://b.test/{{current_version}}"});
  // A 500 from the first endpoint does not end the check. The version is filled into each address,
  // and the two requests counted below are one for each endpoint.
  http_.answer("https://a.test/0.0.55", {{500, "down"}});
  http_.answer("https://b.test/0.0.55",
               {{200, R"({"version":"0.0.56","url":"https://h/p","signature":"s"})"}});
  Outcome o = call("check");
  ASSERT_TRUE(o.ok) << o.payload;
  EXPECT_EQ(o.json()["version"], "0.0.56");
  ASSERT_EQ(http_.requests().size(), 2u);
}

TEST_F(UpdaterTest, EndpointRefusals) {
  // The empty list is passed explicitly; leaving the argument out would configure the default
  // endpoint.
  start({});
  Outcome none = call("check");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.payload, "Updater does not have any endpoints set.");
  start({"http://updates.test/{{current_version}}"});
  Outcome plain = call("check");
  EXPECT_FALSE(plain.ok);
  EXPECT_EQ(plain.payload,
            "The configured updater endpoint must use a secure protocol like `https`.");
  // The client is kept across both starts, so this covers both checks: each was refused before a
  // request was made.
  EXPECT_TRUE(http_.requests().empty());
}

TEST_F(UpdaterTest, AProgramThatCannotReplaceItselfIsOfferedNothing) {
  start({kEndpoint}, /*replaceable=*/false);
  offer(R"({"version":"0.0.56","url":"u","signature":"s"})");
  Outcome o = call("check");
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.payload, "null");
  // The null comes from the missing program path and not from comparing versions: a newer version
  // is on offer, but the server is never asked.
  EXPECT_TRUE(http_.requests().empty());
}

TEST_F(UpdaterTest, AVerifiedDownloadReplacesTheProgram) {
  start();
  // 27 bytes of script and 10000 of filler make 10027, enough for three pieces of at most 4096
  // bytes.
  const std::string next = "#!/bin/sh\necho new program\n" + std::string(10000, '#');
  offer(release("0.0.56", signer_->sign(next, "timestamp:1\tversion:0.0.56")));
  int rid = call("check").json()["rid"];
  http_.answer(kPackageUrl, {{200, next, true, 4096}});
  Outcome o = install(rid);
  ASSERT_TRUE(o.ok) << o.payload;
  EXPECT_EQ(read(program_), next);
  // The replaced program is kept under a second name until the next start shows that the new one
  // runs.
  EXPECT_EQ(read(program_.string() + ".previous"), kOld);
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  EXPECT_EQ(folder(), (std::vector<std::string>{"orvel-desktop", "orvel-desktop.previous"}));

  std::vector<nlohmann::json> heard = events();
  ASSERT_EQ(heard.size(), 5u);  // Started, three pieces, Finished
  EXPECT_EQ(heard[0],
            nlohmann::json({{"event", "Started"}, {"data", {{"contentLength", next.size()}}}}));
  EXPECT_EQ(heard[1]["event"], "Progress");
  EXPECT_EQ(heard[1]["data"]["chunkLength"], 4096);
  // The last piece is the remainder, 10027 - 8192 = 1835 bytes.
  EXPECT_EQ(heard[3]["data"]["chunkLength"], next.size() - 8192);
  EXPECT_EQ(heard[4]["event"], "Finished");
  const HttpRequest download = http_.requests().back();
  std::map<std::string, std::string> h(download.headers.begin(), download.headers.end());
  EXPECT_EQ(h["Accept"], "application/octet-stream");

  // The next start came up: the old program is no longer kept.
  start();
  EXPECT_EQ(folder(), (std::vector<std::string>{"orvel-desktop"}));
}

TEST_F(UpdaterTest, WithoutAContentLengthStartedSaysNull) {
  start();
  const std::string next = "new";
  // Signed in the legacy form, so this also shows that an install accepts that kind and not only
  // the pre-hashed one.
  offer(release("0.0.56", signer_->sign(next, "version:0.0.56", /*legacy=*/true)));
  int rid = call("check").json()["rid"];
  http_.answer(kPackageUrl, {{200, next, /*content_length=*/false}});
  ASSERT_TRUE(install(rid).ok);
  EXPECT_TRUE(events().front()["data"]["contentLength"].is_null());
  EXPECT_EQ(read(program_), next);
}

// Each case has to fail with its own message and leave the folder as it was: the old content, no
// .previous copy and no partial download. The version cases carry valid signatures, so they show
// that a good signature is not enough: the version in the signed comment must match the offered
// one.
TEST_F(UpdaterTest, RefusedDownloadsLeaveTheProgramAlone) {
  Minisign other(home_.Path("other"));
  const std::string next = "#!/bin/sh\necho new program\n";
  const std::string older = "#!/bin/sh\necho older program\n";
  struct Case {
    const char* name;
    std::string signature;
    // "cut off" delivers two pieces of 4 bytes and then a network error. "truncated" ends normally
    // after 10 bytes with a matching announced length, so only the signature can expose it.
    Scripted download;
    const char* error;
  } cases[] = {
      {"tampered",
       signer_->sign(next, "version:0.0.56"),
       {200, next + " "},
       "The signature verification failed"},
      {"cut off",
       signer_->sign(next, "version:0.0.56"),
       {200, next, true, 4, std::string("Transferred a partial file"), 8},
       "Transferred a partial file"},
      {"truncated",
       signer_->sign(next, "version:0.0.56"),
       {200, next.substr(0, 10)},
       "The signature verification failed"},
      {"wrong key",
       other.sign(next, "version:0.0.56"),
       {200, next},
       "The signature verification failed"},
      {"older program offered as newer",
       signer_->sign(older, "version:0.0.54"),
       {200, older},
       "The signed installer is version 0.0.54, not the offered version 0.0.56"},
      {"no version in the signature",
       signer_->sign(next, "timestamp:1"),
       {200, next},
       "The signature names no version (its trusted comment has no \"version:\"), so the "
       "installer cannot be matched to version 0.0.56"},
      {"signature not base64",
       "***",
       {200, next},
       "the `signature` field is not valid base64: it must hold the whole content of the "
       "signature file, base64-encoded"},
      {"not found",
       signer_->sign(next, "version:0.0.56"),
       {404, "gone"},
       "Download request failed with status: 404"},
  };
  for (Case& c : cases) {
    // A fresh application for each case, so no pending update or event is carried over from the
    // one before.
    start();
    offer(release("0.0.56", c.signature));
    int rid = call("check").json()["rid"];
    http_.answer(kPackageUrl, {c.download});
    Outcome o = install(rid);
    ASSERT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.payload, c.error) << c.name;
    EXPECT_EQ(read(program_), kOld) << c.name;
    EXPECT_EQ(folder(), std::vector<std::string>{"orvel-desktop"}) << c.name;
  }
}

TEST_F(UpdaterTest, AFailedInstallCanBeRetriedWithTheSameRid) {
  start();
  const std::string next = "new program";
  offer(release("0.0.56", signer_->sign(next, "version:0.0.56")));
  int rid = call("check").json()["rid"];
  // The two downloads take these answers in turn. The failed one must leave the pending update in
  // place, as the retry uses the same rid without another check.
  http_.answer(kPackageUrl, {{500, ""}, {200, next}});
  Outcome failed = install(rid);
  EXPECT_EQ(failed.payload, "Download request failed with status: 500");
  Outcome retried = install(rid);
  ASSERT_TRUE(retried.ok) << retried.payload;
  EXPECT_EQ(read(program_), next);
  // Installed: the handle is used up.
  Outcome again = install(rid);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.payload, "No pending update with rid " + std::to_string(rid));
}

TEST_F(UpdaterTest, AFailureBeforeTheRenameKeepsTheOldProgram) {
  start();
  const std::string next = "new program";
  offer(release("0.0.56", signer_->sign(next, "version:0.0.56")));
  int rid = call("check").json()["rid"];
  http_.answer(kPackageUrl, {{200, next}});
  // The old program's second name is taken by a folder that cannot be replaced.
  fs::create_directories(program_.string() + ".previous/inside");
  Outcome o = install(rid);
  ASSERT_FALSE(o.ok);
  // The text must name the step that failed. The old program is given its second name before the
  // new one takes its place, so a failure here leaves the old program complete under its own name.
  EXPECT_NE(o.payload.find("rename"), std::string::npos) << o.payload;
  EXPECT_EQ(read(program_), kOld);
  // The second entry is the folder made above, still in place; the downloaded program has been
  // removed again.
  EXPECT_EQ(folder(), (std::vector<std::string>{"orvel-desktop", "orvel-desktop.previous"}));
}

}  // namespace
}  // namespace orvel
