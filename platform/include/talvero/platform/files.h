// File queries and deletion shared by the install check and retention (store) and the installer
// (bootwell), which may not see each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>

#include "talvero/common/result.h"

namespace talvero::platform {

// True when a regular file of at least 16 MiB is at the path (links are followed), and also
// when its metadata cannot be read for a reason other than nothing being there.
bool is_large_file(const std::filesystem::path& path);

// True when the folder's top level holds a regular file (not a link, not a folder) whose name,
// ASCII-lower-cased, begins with ".talvero-" and contains one of the words (given in lower
// case). False when the folder cannot be listed.
bool has_package_marker(const std::filesystem::path& folder,
                        std::initializer_list<std::string_view> words);

// The bytes of all regular files below the folder (a link to a folder is followed only as the
// folder itself). Never fails: what cannot be read counts as nothing; links below are never
// followed, so nothing counts twice and nothing cycles. Past 256 levels nothing more is counted.
std::uint64_t tree_size(const std::filesystem::path& folder);

// Deletes the file at `path` (never a folder); the error is the system's. Logs nothing.
Status<std::error_code> remove_file_at(const std::filesystem::path& path);

// Appends `bytes` to the file (created with mode 0600 when missing) in one O_APPEND write, so
// that records of concurrent writers never interleave; the error is the system's.
Status<std::error_code> append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace talvero::platform
