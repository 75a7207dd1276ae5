/*
 * Reads minisign public keys and signature files and checks an update against them with libsodium.
 * Both parsers undo two layers of base64: the outer one wraps the whole text file, the inner ones
 * wrap single lines in it. The verify_minisign overloads choose the message, either the file's
 * bytes or its BLAKE2b-512 hash, and pass it to verify_message, which also checks the trusted
 * comment. signed_version reads that comment, so its answer means something only after
 * verification has succeeded.
 */
#include "plugins/updater/minisign.h"

#include <functional>
#include <vector>

namespace orvel {
namespace {

// sodium_init returns 0 the first time and 1 when the library is already running, so only a
// negative result is a failure. The static local makes it run once, even when several threads
// arrive together.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard base64 with padding; line breaks and spaces around it are skipped.
std::optional<std::string> base64_decode(std::string_view text) {
  // Each 4 characters give 3 bytes; the extra 3 cover a last group that the division drops. A
  // 56-character line gets 45 bytes of room for its 42 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early at a foreign
  // character, so comparing end with the end of the text is what rejects trailing junk.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The views point into the text, so the decoded string must outlive them. A final newline adds no
// empty line, but an empty line in the middle is kept, which keeps the line positions the parsers
// rely on.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

Error encoding_error() { return MakeError(std::string(kMinisignEncodingError)); }
Error failed() { return MakeError(std::string(kSignatureFailedError)); }

// Reads exactly N bytes without looking at the source's length; callers check the decoded size
// first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& to, std::string_view from) {
  std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

// The trusted comment is signed too: an edited comment (a changed version) fails here.
Status verify_global(const MinisignPublicKey& key, const MinisignSignature& sig) {
  // The global signature covers the 64 raw signature bytes followed directly by the comment text,
  // so the order and the missing separator matter.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()),
                          sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0) {
    return failed();
  }
  return {};
}

// The message is whatever the main signature covers: the file itself or its 64-byte hash. Success
// needs the key id, that signature and the global signature to match.
Status verify_message(const MinisignPublicKey& key, const MinisignSignature& sig,
                      std::string_view message) {
  if (!sodium_ready()) return MakeError("the signature library could not be started");
  // A signature made with another key is turned away before any curve arithmetic, with the same
  // text as a bad signature.
  if (sig.key_id != key.key_id) return failed();
  if (crypto_sign_verify_detached(sig.signature.data(),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0) {
    return failed();
  }
  return verify_global(key, sig);
}

}  // namespace

Blake2b512::Blake2b512() {
  sodium_ready();
  // No key is used, and the length of 64 bytes must equal the size of Blake2b512Digest, which
  // finish() asks for.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Blake2b512::update(std::string_view data) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
}

// Ends the hash state: call it once, after the last update().
Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  std::optional<std::string> file = base64_decode(base64_file);
  if (!file) return encoding_error();
  std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() < 2 || !starts_with(lines[0], "untrusted comment:")) return encoding_error();
  std::optional<std::string> raw = base64_decode(lines[1]);
  // 42 bytes are the 2-byte algorithm mark, the 8-byte key id and the 32-byte Ed25519 key, hence
  // the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return encoding_error();
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file) {
  std::optional<std::string> file = base64_decode(base64_file);
  if (!file) {
    return MakeError(
        "the `signature` field is not valid base64: it must hold the whole content of the "
        "signature file, base64-encoded");
  }
  std::vector<std::string_view> lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], kTrusted)) {
    return encoding_error();
  }
  std::optional<std::string> raw = base64_decode(lines[1]);
  std::optional<std::string> global = base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm mark, 8 of key id and 64 of signature; the global signature is a
  // bare 64 bytes.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return encoding_error();
  MinisignSignature sig;
  // The marks differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return encoding_error();
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  // The prefix is not part of what the global signature covers; leaving it in would make
  // verify_global fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                       std::string_view data) {
  if (!sig.prehashed) return verify_message(key, sig, data);
  Blake2b512 h;
  h.update(data);
  // The callback only fills the parameter: the other overload does not call it for a pre-hashed
  // signature.
  return verify_minisign(key, sig, h.finish(), [] { return Result<std::string_view>(""); });
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                       const Blake2b512Digest& hash,
                       const std::function<Result<std::string_view>()>& data) {
  if (sig.prehashed) {
    return verify_message(
        key, sig, std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
  }
  // Reached only when the signature covers the file itself. The view must stay valid until
  // verify_message returns.
  Result<std::string_view> whole = data();
  if (!whole.ok()) return whole.error();
  return verify_message(key, sig, *whole);
}

std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::size_t at = 0;
  while (at < comment.size()) {
    std::size_t end = comment.find_first_of(" \t", at);
    // For "file:a.exe", a tab and "version:0.0.56", the first pass takes "file:a.exe" and the
    // second starts after the tab and yields "0.0.56". Doubled separators give empty fields, and a
    // bare "version:" is passed over.
    std::string_view field = comment.substr(at, end == std::string_view::npos ? end : end - at);
    if (starts_with(field, kField) && field.size() > kField.size()) {
      return std::string(field.substr(kField.size()));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace orvel
