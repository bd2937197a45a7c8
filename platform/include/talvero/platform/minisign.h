// minisign signatures (Ed25519 on libsodium): the public-key file and the ".minisig" file.
//
// A public-key file is a comment line and base64("Ed" ‖ key id[8] ‖ public key[32]). A
// signature file is a comment line, base64(algorithm[2] ‖ key id[8] ‖ signature[64]), the line
// "trusted comment: T" and base64(global signature[64]). The algorithm "ED" signs the BLAKE2b-512
// hash of the file (prehashed), the older "Ed" the file itself; the global signature signs the
// signature followed by T, so the trusted comment cannot be changed either. Verification checks
// all four: the algorithm, the key id, the signature and the global signature.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/result.h"

namespace talvero::platform {

struct MinisignError {
  std::string message;
  std::string text() const { return message; }
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id as the minisign tool prints it ("3B91CB06A72E87C6"; no leading zeros).
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The two-line public-key file (comment line and key line; a final line end is optional).
Result<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view file);
// The base64 text of that file, as the application context carries it (152 characters).
Result<MinisignPublicKey, MinisignError> decode_minisign_public_key(std::string_view base64_file);

// Verifies `message` against the text of its ".minisig" file; its trusted comment.
Result<std::string, MinisignError> verify_minisign(const MinisignPublicKey& key,
                                                   std::string_view message,
                                                   std::string_view signature_file);

// The same for a message that arrives in blocks. `start` reads the signature file and checks its
// form, algorithm and key id at once; "ED" hashes each block as it comes, the legacy "Ed" keeps
// the message whole (its signature covers the message itself).
class MinisignVerifier {
 public:
  static Result<MinisignVerifier, MinisignError> start(const MinisignPublicKey& key,
                                                       std::string_view signature_file);
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  void update(std::string_view block);
  // The trusted comment, once the signature and the global signature verify.
  Result<std::string, MinisignError> finish();

  struct State;  // opaque

 private:
  explicit MinisignVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The value of the field "name:value" of a trusted comment whose fields are separated by tabs, as
// the tool writes them ("timestamp:1700000000\tfile:Talvero-0.1.94.sh"); nothing when the field is
// missing or named twice.
std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view name);

}  // namespace talvero::platform
