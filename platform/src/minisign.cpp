/*
 * Parses minisign public keys and signature files and checks them with libsodium, for a whole
 * message at once or block by block. Both ways begin in parse_signature, which settles the form,
 * the algorithm and the key id before the message is looked at. Both end in check_signatures,
 * which hands out the trusted comment after both signatures hold. A verifier is started, fed the
 * blocks in message order and finished once.
 */
#include "talvero/platform/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <vector>

#include "talvero/platform/base64.h"

namespace talvero::platform {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64

Err<MinisignError> fail(std::string message) { return err(MinisignError{std::move(message)}); }

// The file's lines without their line ends ("\n" or "\r\n"); a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view file) {
  // The views point into `file`, so its text must outlive the result.
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    std::size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // A final line end leaves `file` empty here, which ends the loop without an extra empty line:
    // "a\nb\n" and "a\nb" both give two lines.
    file.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, hence the >=
// 0. The static keeps the first outcome, a failure included.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // The tool prints the id as a little-endian 64-bit number, without leading zeros.
  std::uint64_t id = 0;
  // Walks from the last byte, which holds the highest digits: the bytes 34 12 and six zeros give
  // 1234.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) id = (id << 8) | *it;
  return fmt::format("{:X}", id);
}

Result<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view file) {
  std::vector<std::string_view> lines = lines_of(file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("public key: not a minisign public-key file");
  }
  auto raw = base64_decode(lines[1]);
  // 42 bytes: two for the algorithm, eight for the key id, 32 for the key. The copies below read
  // at fixed offsets up to 42 and rely on this check.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES) {
    return fail("public key: the key line is no minisign key");
  }
  // A key is marked "Ed" whichever way it signs; "ED" is a mark of signatures alone.
  if (raw->compare(0, 2, "Ed") != 0) return fail("public key: unsupported algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

// Two layers of base64: the outer one wraps the whole two-line file, whose second line is base64
// again.
Result<MinisignPublicKey, MinisignError> decode_minisign_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return fail("public key: not base64");
  return parse_minisign_public_key(*file);
}

// Holds copies of what the signature file said, so the caller may drop that text after start.
// `prehashed` decides which of `hash` and `message` takes the blocks.
struct MinisignVerifier::State {
  MinisignPublicKey key;
  bool prehashed = true;
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global;  // 64 bytes
  // Set up by start; verify_minisign hashes in one call and leaves it alone.
  crypto_generichash_state hash{};
  std::string message;  // legacy only
};

namespace {

// The signature file's parts, once its form, algorithm and key id are right.
Result<std::unique_ptr<MinisignVerifier::State>, MinisignError> parse_signature(
    const MinisignPublicKey& key, std::string_view signature_file) {
  if (!sodium_ready()) return fail("signature: libsodium could not be initialised");
  std::vector<std::string_view> lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail("signature: not a minisign signature file");
  }
  auto sig_line = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig_line || sig_line->size() != 2 + 8 + kSignatureBytes || !global ||
      global->size() != kSignatureBytes) {
    return fail("signature: malformed signature lines");
  }
  // The view is made before substr: substr on the string itself would return a temporary, and the
  // name would be left pointing at freed memory.
  std::string_view algorithm = std::string_view(*sig_line).substr(0, 2);
  std::string_view key_id = std::string_view(*sig_line).substr(2, 8);
  if (algorithm != "ED" && algorithm != "Ed") {
    return fail("signature: unsupported algorithm");
  }
  // Comparing the ids first lets the error name both keys, where the signature check could say no
  // more than that the file does not match. The id proves nothing about the signer; that is left
  // to check_signatures.
  if (std::memcmp(key_id.data(), key.key_id.data(), key.key_id.size()) != 0) {
    std::array<std::uint8_t, 8> id{};
    std::memcpy(id.data(), key_id.data(), id.size());
    return fail(fmt::format("signature: made with key {}, expected key {}",
                            minisign_key_id_text(id), minisign_key_id_text(key.key_id)));
  }
  auto state = std::make_unique<MinisignVerifier::State>();
  state->key = key;
  // "ED" signs the hash of the message, "Ed" the message itself.
  state->prehashed = algorithm == "ED";
  state->signature = sig_line->substr(10);
  state->trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  state->global = std::move(global).value();
  return state;
}

// Checks the signature over `signed_bytes` (the BLAKE2b-512 hash, or the legacy message) and the
// global signature; the trusted comment.
Result<std::string, MinisignError> check_signatures(const MinisignVerifier::State& state,
                                                    std::string_view signed_bytes) {
  if (crypto_sign_verify_detached(bytes(state.signature), bytes(signed_bytes), signed_bytes.size(),
                                  state.key.key.data()) != 0) {
    return fail("signature: does not match the file");
  }
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. This ties the comment to this one signature; the untrusted comment is covered by
  // neither.
  std::string signed_comment = state.signature + state.trusted_comment;
  if (crypto_sign_verify_detached(bytes(state.global), bytes(signed_comment), signed_comment.size(),
                                  state.key.key.data()) != 0) {
    return fail("signature: the trusted comment was changed");
  }
  return state.trusted_comment;
}

// The length is part of BLAKE2b's parameters, so init, final and the one-call hash must all use
// the same one or the hashes differ.
constexpr std::size_t kHashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

}  // namespace

Result<std::string, MinisignError> verify_minisign(const MinisignPublicKey& key,
                                                   std::string_view message,
                                                   std::string_view signature_file) {
  auto state = parse_signature(key, signature_file);
  if (!state) return err(std::move(state).error());
  if (!(*state)->prehashed) return check_signatures(**state, message);
  unsigned char hash[kHashBytes];
  crypto_generichash(hash, sizeof hash, bytes(message), message.size(), nullptr, 0);
  return check_signatures(**state, std::string_view(reinterpret_cast<char*>(hash), sizeof hash));
}

Result<MinisignVerifier, MinisignError> MinisignVerifier::start(const MinisignPublicKey& key,
                                                                std::string_view signature_file) {
  auto state = parse_signature(key, signature_file);
  if (!state) return err(std::move(state).error());
  if ((*state)->prehashed) crypto_generichash_init(&(*state)->hash, nullptr, 0, kHashBytes);
  return MinisignVerifier(std::move(state).value());
}

MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from verifier has a null state_, so neither update nor finish may be called on it. The
// destructor and the moves are defined here because unique_ptr needs the complete State to delete
// it.
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::string_view block) {
  if (state_->prehashed) {
    crypto_generichash_update(&state_->hash, bytes(block), block.size());
  } else {
    // crypto_sign_verify_detached wants the message in one piece, so memory grows with the size of
    // a legacy file.
    state_->message.append(block);
  }
}

Result<std::string, MinisignError> MinisignVerifier::finish() {
  if (!state_->prehashed) return check_signatures(*state_, state_->message);
  unsigned char hash[kHashBytes];
  crypto_generichash_final(&state_->hash, hash, sizeof hash);
  return check_signatures(*state_, std::string_view(reinterpret_cast<char*>(hash), sizeof hash));
}

// Looks for name:value among fields separated by tabs. The value is a view into `comment`;
// "version:" gives an empty value, which differs from no value.
std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view name) {
  std::optional<std::string_view> found;
  while (true) {
    std::size_t end = comment.find('\t');
    std::string_view field = comment.substr(0, end);
    // The colon must follow the name directly, so "vers" does not find "version:1". The size test
    // comes first so that the index stays inside the field.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      // With the name given twice neither value wins, and the search ends with no result.
      if (found) return std::nullopt;
      found = field.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) return found;
    comment.remove_prefix(end + 1);
  }
}

}  // namespace talvero::platform
