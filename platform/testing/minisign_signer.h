// A minisign signer for tests, on libsodium: fresh keys, public-key files in both forms, and
// signature files of either algorithm with any trusted comment. Tests forge the broken cases
// from its pieces.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvero::testing {

class MinisignTestKey {
 public:
  // A fresh key pair with a random key id.
  MinisignTestKey();

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
  // "untrusted comment: …\n" + base64("Ed" ‖ key id ‖ public key) + "\n".
  std::string public_key_file() const;
  // Its base64 text (152 characters), the application context's form.
  std::string public_key_base64() const;

  // The ".minisig" text of `message`: "ED" signs its BLAKE2b-512 hash, "Ed" the message.
  std::string sign(std::string_view message, std::string_view algorithm = "ED",
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:package") const;
  // The signature of an update package of `version`, with the trusted comment the build's
  // package_update writes ("timestamp:…\tfile:Talvero-<version>.sh\tversion:<version>").
  std::string sign_package(std::string_view message, std::string_view version,
                           std::string_view algorithm = "ED") const;
  // Ed25519 of `bytes` with this key (for forged signature files).
  std::string raw_signature(std::string_view bytes) const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

// The four lines of a signature file, and the file they make.
struct MinisigParts {
  std::string untrusted_comment;  // without "untrusted comment: "
  std::string algorithm;          // 2 bytes
  std::string key_id;             // 8 bytes
  std::string signature;          // 64 bytes
  std::string trusted_comment;    // without "trusted comment: "
  std::string global_signature;   // 64 bytes

  static MinisigParts parse(std::string_view file);
  std::string file() const;
};

}  // namespace talvero::testing
