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

// The installer's bytes, once they verify against `key` with the signature beside them. Both
// are opened without following a link and must be regular files; the installer at most
// `size_cap` bytes. The error says what failed.
Result<std::string, std::string> read_verified_installer(const fs::path& installer,
                                                         const platform::MinisignPublicKey& key,
                                                         std::uint64_t size_cap = kPackageSizeCap);

}  // namespace talvero::setup
