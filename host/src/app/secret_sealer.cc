/*
 * Seals and opens texts under one key from the vault, a job at a time. Requests join a queue;
 * next() takes the front job and finds or makes the key, with_key() does the cipher work, and
 * finish() removes the job, reports its result and starts the following one. Each job must reach
 * finish() exactly once, or busy_ stays set and the queue stops.
 */
#include "app/secret_sealer.h"

#include <sodium.h>

namespace orvel {
namespace {

constexpr char kPrefix[] = "ss1:";
constexpr std::size_t kPrefixSize = sizeof(kPrefix) - 1;

std::string to_base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> from_base64(const std::string& text) {
  // Decoded data is shorter than its base64 text, so this is room enough: 44 characters give a
  // 32-byte key.
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. The outcome is kept for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string seal_with_key(const std::string& key, const std::string& text) {
  // Nonce, tag and ciphertext share one buffer: 5 bytes of text need 24 + 16 + 5 = 45, which
  // become 60 base64 characters after the prefix.
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + text.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  // A fresh nonce for each call: reusing one under the same key would break the cipher's secrecy.
  // Equal texts therefore seal differently.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(text.data()), text.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  return kPrefix + to_base64(nonce, box.size());
}

Result<std::string> open_with_key(const std::string& key, const std::string& sealed) {
  if (sealed.compare(0, kPrefixSize, kPrefix) != 0) return MakeError("not a sealed text");
  std::optional<std::string> box = from_base64(sealed.substr(kPrefixSize));
  // Keeps the two subtractions below from wrapping. Exactly 40 bytes is valid and opens to an
  // empty text.
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return MakeError("not a sealed text");
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(box->data());
  std::size_t cipher = box->size() - crypto_secretbox_NONCEBYTES;
  std::string text(cipher - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(text.data()),
                                 nonce + crypto_secretbox_NONCEBYTES, cipher, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    sodium_memzero(text.data(), text.size());
    return MakeError("the sealed text does not open with this member's key");
  }
  return text;
}

SecretSealer::SecretSealer(SecretVault& vault, std::string key_name)
    : vault_(vault), key_name_(std::move(key_name)) {}

void SecretSealer::protect(std::string text, Done done) {
  jobs_.push_back({true, std::move(text), std::move(done)});
  if (!busy_) next();
}

void SecretSealer::unprotect(std::string sealed, Done done) {
  jobs_.push_back({false, std::move(sealed), std::move(done)});
  if (!busy_) next();
}

void SecretSealer::finish(Result<std::string> result) {
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  sodium_memzero(job.input.data(), job.input.size());
  // busy_ is still set here, so a request made from inside the callback only joins the queue; the
  // check below then starts it.
  job.done(std::move(result));
  busy_ = false;
  if (!jobs_.empty()) next();
}

void SecretSealer::next() {
  busy_ = true;
  if (!sodium_ready()) {
    finish(MakeError("the cipher library did not start"));
    return;
  }
  Job& job = jobs_.front();
  if (key_) {
    with_key(job);
    return;
  }
  vault_.lookup(key_name_, [this](Result<std::optional<std::string>> found) {
    // Still the job that began the lookup, since only finish() removes from the front and new
    // requests go to the back.
    Job& job = jobs_.front();
    if (!found.ok()) {
      finish(found.error());
      return;
    }
    if (*found) {
      std::optional<std::string> key = from_base64(**found);
      if (!key || key->size() != crypto_secretbox_KEYBYTES) {
        finish(MakeError("the stored key is damaged"));
        return;
      }
      key_ = std::move(*key);
      with_key(job);
      return;
    }
    // A new key could not open an existing text, so only sealing goes on to create one.
    if (!job.seal) {
      finish(MakeError("no key is stored for this member"));
      return;
    }
    std::string key(crypto_secretbox_KEYBYTES, '\0');
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
    std::string encoded = to_base64(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    vault_.store(key_name_, "Orvel: key of the remembered sign-in", encoded,
                 [this, key](Status stored) {
                   if (!stored.ok()) {
                     finish(MakeError(stored.message()));
                     return;
                   }
                   // Kept only once the vault has stored it; otherwise a text could be sealed
                   // under a key that is lost when the program exits.
                   key_ = key;
                   with_key(jobs_.front());
                 });
  });
}

void SecretSealer::with_key(Job& job) {
  if (job.seal) {
    finish(seal_with_key(*key_, job.input));
  } else {
    finish(open_with_key(*key_, job.input));
  }
}

}  // namespace orvel
