/*
 * Makes minisign keys, signatures and files in memory for tests. MinisignTestKey signs and fills a
 * MinisigParts, whose file method writes the text form. MinisigParts checks no signature and makes
 * none, so a test can parse a good file, change a field and write it back with the old signatures.
 */
#include "testing/minisign_signer.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "talvero/platform/base64.h"

namespace talvero::testing {

namespace {

std::string as_text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

// libsodium must be initialised before the key pair and the id are drawn. The id is random and not
// derived from the key.
MinisignTestKey::MinisignTestKey() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string MinisignTestKey::public_key_file() const {
  std::string raw = "Ed" + as_text(key_id_.data(), key_id_.size()) +
                    as_text(public_key_.data(), public_key_.size());
  // The tool's own comment, so the base64 form has the tool's length.
  std::string id;
  // Writes both digits of each byte, last byte first, so the id has 16 digits here, where
  // minisign_key_id_text drops leading zeros.
  for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id += kHex[*it >> 4];
    id += kHex[*it & 15];
  }
  return "untrusted comment: minisign public key " + id + "\n" + platform::base64_encode(raw) +
         "\n";
}

std::string MinisignTestKey::public_key_base64() const {
  return platform::base64_encode(public_key_file());
}

// Signs the bytes as given; hashing is up to the caller. The null pointer declines the length,
// which is fixed at crypto_sign_BYTES.
std::string MinisignTestKey::raw_signature(std::string_view bytes) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       secret_key_.data());
  return sig;
}

// The version comes before the algorithm here, while sign takes the algorithm first. All are
// string views, so the compiler would not notice a swap.
std::string MinisignTestKey::sign_package(std::string_view message, std::string_view version,
                                          std::string_view algorithm) const {
  const std::string v(version);
  return sign(message, algorithm, "timestamp:1700000000\tfile:Talvero-" + v + ".sh\tversion:" + v);
}

std::string MinisignTestKey::sign(std::string_view message, std::string_view algorithm,
                                  std::string_view trusted_comment) const {
  MinisigParts parts;
  parts.untrusted_comment = "signature from a test-only key";
  parts.algorithm = std::string(algorithm);
  parts.key_id = as_text(key_id_.data(), key_id_.size());
  // Any other name signs the message directly and is written into the file unchanged.
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    parts.signature = raw_signature(as_text(hash, sizeof hash));
  } else {
    parts.signature = raw_signature(message);
  }
  parts.trusted_comment = std::string(trusted_comment);
  // Has to come after the signature and the comment are set, since it signs the two joined
  // together.
  parts.global_signature = raw_signature(parts.signature + parts.trusted_comment);
  return parts.file();
}

MinisigParts MinisigParts::parse(std::string_view file) {
  std::string lines[4];
  for (std::string& line : lines) {
    std::size_t end = file.find('\n');
    line = std::string(file.substr(0, end));
    // When the text runs out early the remaining lines stay empty, and the length check below
    // throws.
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
  }
  auto sig = platform::base64_decode(lines[1]);
  auto global = platform::base64_decode(lines[3]);
  // 74 bytes: two for the algorithm, eight for the key id, 64 for the signature.
  if (!sig || sig->size() != 74 || !global) throw std::runtime_error("no minisign file");
  MinisigParts parts;
  // Cuts the prefix off by length without comparing it; substr throws if the line is shorter than
  // that.
  parts.untrusted_comment = lines[0].substr(std::strlen("untrusted comment: "));
  parts.algorithm = sig->substr(0, 2);
  parts.key_id = sig->substr(2, 8);
  parts.signature = sig->substr(10);
  parts.trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  parts.global_signature = *global;
  return parts;
}

std::string MinisigParts::file() const {
  return "untrusted comment: " + untrusted_comment + "\n" +
         platform::base64_encode(algorithm + key_id + signature) + "\n" +
         "trusted comment: " + trusted_comment + "\n" + platform::base64_encode(global_signature) +
         "\n";
}

}  // namespace talvero::testing
