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

// The key id as the minisign tool prints it ("3B91CB06A72E87C6").
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The two-line public-key file (comment line and key line; a final line end is optional).
Result<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view file);
// The base64 text of that file, as the application context carries it (152 characters).
Result<MinisignPublicKey, MinisignError> decode_minisign_public_key(std::string_view base64_file);

// Verifies `message` against the text of its ".minisig" file.
Status<MinisignError> verify_minisign(const MinisignPublicKey& key, std::string_view message,
                                      std::string_view signature_file);

}  // namespace talvero::platform
