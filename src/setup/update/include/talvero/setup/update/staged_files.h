// The files of the staging folder (`store::update_ready_dir()`): an installer waiting for the
// next start is "Talvero-{version}.exe", its signature "Talvero-{version}.exe.minisig" beside
// it, and a download in progress "Talvero-{version}.exe.teil". Only names that end in ".exe"
// are installers, so neither a partial download nor a signature is ever taken for one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/platform/minisign.h"

namespace talvero::setup {

namespace fs = std::filesystem;

// The largest package that is downloaded or run (1 GiB).
inline constexpr std::uint64_t kPackageSizeCap = std::uint64_t{1} << 30;

// The version of a staged installer's file: the part of the file name without its last
// extension after its last "-" (the whole name when it has none), when that is one or more
// non-empty runs of ASCII digits separated by "."; nothing otherwise.
std::optional<std::string> staged_installer_version(const fs::path& path);

// True for a name that ends in exactly ".exe".
bool is_installer_file_name(std::string_view name);

// "Talvero-{version}.exe".
std::string staged_installer_name(std::string_view version);
// The installer's path with ".minisig" or ".teil" appended.
fs::path signature_path(const fs::path& installer);
fs::path partial_path(const fs::path& installer);

// What a staged installer's check found wrong: the installer itself (it does not verify, is no
// regular file, too large, unreadable), or the copy it was written to. `cause` says it in a few
// German words for the log line of a discarded installer ("Signatur ungültig", "Signatur
// fehlt", ...); `message` has the details.
struct StagedCheckError {
  enum class Kind { kInstaller, kCopy };
  Kind kind = Kind::kInstaller;
  std::string message;
  std::string cause;
  std::string text() const { return message; }
};

// Whether the installer verifies against `key` with the signature beside it, signed for the
// version its name gives. Both files are opened without following a link and must be regular
// files; the installer at most `size_cap` bytes. The installer is read once, in blocks; when
// `copy` is open, each block is written to it too, so the copy holds exactly the bytes verified.
Status<StagedCheckError> verify_staged_installer(const fs::path& installer,
                                                 const platform::MinisignPublicKey& key,
                                                 std::uint64_t size_cap = kPackageSizeCap,
                                                 int copy = -1);

// Writes all of `bytes` to `fd` (retrying short writes), in blocks of at most 1 MiB: one write
// of a whole package is far slower than the same bytes in blocks. The error is errno's.
Status<int> write_in_blocks(int fd, std::string_view bytes);

}  // namespace talvero::setup
