// File and path helpers of the installer: digests, folder sizes, the interpreter of a Python
// environment, safe paths of archive entries, and path suffixes and texts. The model-file and
// marker tests and file deletion it shares with the store live in talvero/platform/files.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "talvero/common/result.h"

namespace talvero::bootwell {

// The SHA-256 of the file's whole content as 64 lower-case hex digits; an open or read error is
// the system's.
Result<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

// The bytes of all regular files below the folder. Never fails: what cannot be read counts as
// nothing. Links are not followed (a venv's lib64 -> lib would count twice, or cycle).
uint64_t dir_size(const std::filesystem::path& folder);

// The environment's bin/python when that is a regular file (links followed: a venv's is a link
// into the managed Python), otherwise its bin/python3, which is not checked.
std::filesystem::path venv_python(const std::filesystem::path& env);

// The relative path an archive entry may be unpacked to: "/" and "\" both separate; drive and
// network prefixes, roots, "." and ".." are dropped; with `strip_first` the first remaining
// component (the archive's top folder) too. Absent when nothing is left. The result never
// leaves the folder it is joined to.
std::optional<std::filesystem::path> archive_entry_path(std::string_view name, bool strip_first);

// Whether the suffix's components are the path's last ones, compared whole and case-sensitively.
// An empty suffix is true.
bool path_ends_with(const std::filesystem::path& path, const std::filesystem::path& suffix);

// The path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace talvero::bootwell
