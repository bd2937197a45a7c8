// Shared by the update benchmarks: a 100 MB package signed for 0.1.94 with a fresh test key, in
// a file with its signature beside it, and the floor that no update step can go below on this
// machine at this moment: the package read in 1 MiB blocks and hashed as its signature check
// hashes it, and written to a fresh file (the copy that runs, or the stored download).
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "talvero/common/testing.h"
#include "talvero/platform/minisign.h"
#include "talvero/platform/unique_fd.h"
#include "testing/minisign_signer.h"

namespace talvero::bench {

namespace fs = std::filesystem;

inline constexpr std::size_t kPackageBytes = 100u << 20;
inline constexpr const char* kPackageVersion = "0.1.94";

class SignedPackage {
 public:
  // Writes the package to `file` and its signature to `file`.minisig.
  explicit SignedPackage(fs::path file) : file_(std::move(file)) {
    {
      const std::string bytes(kPackageBytes, 'p');
      testutil::write_file(file_, bytes);
      signature_ = signer_.sign_package(bytes, kPackageVersion);
    }
    testutil::write_file(file_.string() + ".minisig", signature_);
    ::malloc_trim(0);  // the package's bytes are not the benchmark's memory
  }

  const fs::path& file() const { return file_; }
  const std::string& signature() const { return signature_; }  // the .minisig text
  std::string public_key_base64() const { return signer_.public_key_base64(); }
  platform::MinisignPublicKey key() const {
    return platform::decode_minisign_public_key(signer_.public_key_base64()).value();
  }

  // The floor: reads the package in 1 MiB blocks, hashes each block as the signature check does,
  // and writes it to `copy` (fsync'd when `sync`); false when that fails.
  bool read_hash_write(const fs::path& copy, bool sync) const {
    auto verifier = platform::MinisignVerifier::start(key(), signature_);
    platform::UniqueFd in(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    platform::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!verifier || !in || !out) return false;
    std::string buffer(1 << 20, '\0');
    for (ssize_t n; (n = ::read(in.get(), buffer.data(), buffer.size())) > 0;) {
      verifier->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (::write(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n) return false;
    }
    if (sync && ::fsync(out.get()) != 0) return false;
    return static_cast<bool>(verifier->finish());
  }

 private:
  fs::path file_;
  testing::MinisignTestKey signer_;
  std::string signature_;
};

}  // namespace talvero::bench
