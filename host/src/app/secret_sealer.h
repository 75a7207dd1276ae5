// Protection of a short secret (the remembered sign-in's password) for the member running
// the program: what the page may keep in its store file is a sealed form that only this
// member's key opens. The key is made once, at random, and kept in the member's secret store
// (the Secret Service); it never leaves the host. Where no secret service answers, nothing
// is sealed: the caller then keeps no password at all, never a clear one.
//
// Sealed form: "ss1:" + base64(nonce || ciphertext), authenticated encryption
// (XSalsa20-Poly1305) under the 32-byte key; a changed or foreign text does not open.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/secret_vault.h"

namespace orvel {

inline constexpr char kSecretProtect[] = "secret_protect";
inline constexpr char kSecretUnprotect[] = "secret_unprotect";

class SecretSealer {
 public:
  using Done = std::function<void(Result<std::string>)>;

  SecretSealer(SecretVault& vault, std::string key_name);

  // Seals `text`; makes and stores the key on the first use. Main thread; `done` runs on the
  // main thread. Requests are handled one after another, so that two first uses at once make
  // one key, not two.
  void protect(std::string text, Done done);
  // Opens a sealed text made by protect. Errors when it is malformed, damaged, sealed with
  // another key, or when no key is stored.
  void unprotect(std::string sealed, Done done);

 private:
  struct Job {
    bool seal;
    std::string input;
    Done done;
  };
  void next();
  void finish(Result<std::string> result);
  void with_key(Job& job);

  SecretVault& vault_;
  std::string key_name_;
  std::optional<std::string> key_;  // the raw key, once known
  std::deque<Job> jobs_;
  bool busy_ = false;
};

// The sealing itself, for a known key (32 bytes).
std::string seal_with_key(const std::string& key, const std::string& text);
Result<std::string> open_with_key(const std::string& key, const std::string& sealed);

}  // namespace orvel
