// The protection of the remembered password: sealed for this member with a key kept in the
// secret store, opened only with that key, and nothing sealed where no secret store answers.

#include <gtest/gtest.h>

#include <map>

#include "app/handle_app_command.h"
#include "app/secret_sealer.h"
#include "platform/gtk/posix_environment.h"
#include "platform/gtk/posix_file_system.h"

namespace orvel {
namespace {

// A secret store in memory, answering at once; or one that is not there.
class MemoryVault final : public SecretVault {
 public:
  bool absent = false;
  int lookups = 0, stores = 0;
  std::map<std::string, std::string> secrets;

  void lookup(const std::string& name,
              std::function<void(Result<std::optional<std::string>>)> done) override {
    ++lookups;
    if (absent) return done(MakeError("secret lookup: no secret service answered in time"));
    auto it = secrets.find(name);
    done(it == secrets.end() ? std::optional<std::string>() : std::optional(it->second));
  }
  void store(const std::string& name, const std::string&, const std::string& secret,
             std::function<void(Status)> done) override {
    ++stores;
    if (absent) return done(MakeError("secret store: no secret service answered in time"));
    secrets[name] = secret;
    done(Status::Ok());
  }
};

// A store whose answers come later, when the test says so (as the real one's do).
class LaterVault final : public SecretVault {
 public:
  std::vector<std::function<void()>> pending;
  MemoryVault inner;
  void lookup(const std::string& name,
              std::function<void(Result<std::optional<std::string>>)> done) override {
    pending.push_back([this, name, done] { inner.lookup(name, done); });
  }
  void store(const std::string& name, const std::string& label, const std::string& secret,
             std::function<void(Status)> done) override {
    pending.push_back(
        [this, name, label, secret, done] { inner.store(name, label, secret, done); });
  }
  void answer_all() {
    while (!pending.empty()) {
      auto next = std::move(pending.front());
      pending.erase(pending.begin());
      next();
    }
  }
};

struct Outcome {
  bool done = false;
  bool ok = false;
  std::string value;
};

SecretSealer::Done into(Outcome& o) {
  return [&o](Result<std::string> r) {
    o.done = true;
    o.ok = r.ok();
    o.value = r.ok() ? *r : r.error().message;
  };
}

TEST(SecretSealer, SealsAndOpensWithTheKeyInTheStore) {
  MemoryVault vault;
  Outcome sealed, opened;
  {
    SecretSealer sealer(vault, "k");
    sealer.protect("pa55 wörd", into(sealed));
  }
  ASSERT_TRUE(sealed.ok) << sealed.value;
  EXPECT_EQ(sealed.value.rfind("ss1:", 0), 0u);
  EXPECT_EQ(sealed.value.find("pa55"), std::string::npos);
  EXPECT_EQ(vault.secrets.size(), 1u);
  // A later run (a new sealer) finds the same key and opens it.
  SecretSealer later(vault, "k");
  later.unprotect(sealed.value, into(opened));
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value, "pa55 wörd");
  EXPECT_EQ(vault.stores, 1);
  // The same text sealed twice gives two different forms (a fresh nonce each time).
  Outcome again;
  later.protect("pa55 wörd", into(again));
  EXPECT_NE(again.value, sealed.value);
}

TEST(SecretSealer, RefusesWhatItCannotOpen) {
  MemoryVault vault;
  SecretSealer sealer(vault, "k");
  Outcome sealed;
  sealer.protect("secret", into(sealed));
  ASSERT_TRUE(sealed.ok);
  std::string flipped = sealed.value;
  // A character inside the base64 text, so that it still decodes (one near the end may
  // stand beside the padding, where not every letter is valid).
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  MemoryVault other_vault;
  SecretSealer other(other_vault, "k");
  Outcome other_sealed;
  other.protect("x", into(other_sealed));

  struct Case {
    const char* name;
    std::string sealed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a plain password", "secret", "not a sealed text"},
      {"no base64", "ss1:***", "not a sealed text"},
      {"too short", "ss1:AAAA", "not a sealed text"},
      {"changed", flipped, "the sealed text does not open with this member's key"},
      {"another member's key", other_sealed.value,
       "the sealed text does not open with this member's key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    sealer.unprotect(c.sealed, into(o));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, c.text);
  }
  MemoryVault empty;
  SecretSealer keyless(empty, "k");
  Outcome o;
  keyless.unprotect(sealed.value, into(o));
  EXPECT_EQ(o.value, "no key is stored for this member");
  EXPECT_EQ(empty.stores, 0) << "opening never makes a key";
  empty.secrets["k"] = "bm90IGEga2V5";  // base64 of "not a key"
  keyless.unprotect(sealed.value, into(o));
  EXPECT_EQ(o.value, "the stored key is damaged");
}

TEST(SecretSealer, WithoutASecretStoreNothingIsSealed) {
  MemoryVault vault;
  vault.absent = true;
  SecretSealer sealer(vault, "k");
  Outcome o;
  sealer.protect("secret", into(o));
  EXPECT_TRUE(o.done);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value, "secret lookup: no secret service answered in time");
  EXPECT_EQ(o.value.find("secret\""), std::string::npos);
}

TEST(SecretSealer, TwoFirstUsesAtOnceMakeOneKey) {
  LaterVault vault;
  SecretSealer sealer(vault, "k");
  Outcome a, b;
  sealer.protect("one", into(a));
  sealer.protect("two", into(b));
  vault.answer_all();
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(vault.inner.stores, 1);
  Outcome oa, ob;
  SecretSealer later(vault.inner, "k");
  later.unprotect(a.value, into(oa));
  later.unprotect(b.value, into(ob));
  EXPECT_EQ(oa.value, "one");
  EXPECT_EQ(ob.value, "two");
}

TEST(SecretCommands, ArgumentsAndAnswers) {
  const PosixEnvironment env;
  const PosixFileSystem files;
  MemoryVault vault;
  SecretSealer sealer(vault, "k");
  auto run = [&](const std::string& name, nlohmann::json args) {
    Outcome o;
    CommandRequest r;
    r.name = name;
    r.args = std::move(args);
    r.responder = CommandResponder(name, [&o](CommandResponder::Outcome out) {
      o = {true, out.ok, out.payload};
    });
    EXPECT_TRUE(handle_app_command(AppCommandServices{env, files, &sealer}, r));
    return o;
  };
  Outcome sealed = run("secret_protect", {{"text", "hunter2"}});
  ASSERT_TRUE(sealed.ok) << sealed.value;
  std::string form = nlohmann::json::parse(sealed.value).get<std::string>();
  EXPECT_EQ(run("secret_unprotect", {{"sealed", form}}).value, "\"hunter2\"");

  EXPECT_EQ(run("secret_protect", {}).value, "secret_protect: text must be a string");
  EXPECT_EQ(run("secret_protect", {{"text", 5}}).value, "secret_protect: text must be a string");
  EXPECT_EQ(run("secret_unprotect", {{"text", form}}).value,
            "secret_unprotect: sealed must be a string");
  EXPECT_EQ(run("secret_unprotect", {{"sealed", "hunter2"}}).value,
            "secret_unprotect: not a sealed text");
  vault.absent = true;
  SecretSealer fresh(vault, "k");
  Outcome none;
  CommandRequest r;
  r.name = "secret_protect";
  r.args = {{"text", "hunter2"}};
  r.responder = CommandResponder(r.name, [&none](CommandResponder::Outcome out) {
    none = {true, out.ok, out.payload};
  });
  handle_app_command(AppCommandServices{env, files, &fresh}, r);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "secret_protect: secret lookup: no secret service answered in time");
}

}  // namespace
}  // namespace orvel
