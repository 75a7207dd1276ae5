// Minisign signatures (Ed25519, over the file itself or over its BLAKE2b-512 hash), checked
// with the built-in public key before a downloaded update may replace anything.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel {

// Error texts the page shows in the banner.
inline constexpr std::string_view kMinisignEncodingError = "Invalid encoding in minisign data";
inline constexpr std::string_view kSignatureFailedError = "The signature verification failed";

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 hash of the file; "Ed": the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;                       // without the "trusted comment: " prefix
  std::array<unsigned char, 64> global_signature{};  // over signature + trusted comment
};

using Blake2b512Digest = std::array<unsigned char, 64>;

// The hash a pre-hashed signature signs, fed piece by piece as a download arrives.
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::string_view data);
  Blake2b512Digest finish();

 private:
  crypto_generichash_state state_;
};

// The configuration's key: base64 of a whole minisign public-key file.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// A release's `signature` field: base64 of a whole minisign signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file);

// Checks `data` (the whole file) against the signature and its trusted comment.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                       std::string_view data);
// The same for a file known only by its BLAKE2b-512 hash; `data` is asked for only when the
// signature is of the kind that signs the file itself (and may then map it).
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                       const Blake2b512Digest& hash,
                       const std::function<Result<std::string_view>()>& data);

// The version a trusted comment names ("version:0.0.56", among other tab- or space-separated
// fields), or nullopt.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace orvel
