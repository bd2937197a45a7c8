// Which files of the downloads folder a run of a package takes up again: the uv archive and what
// an unfinished download of it left (either package), the pinned torch wheels and theirs
// ("nvidia-gpu" only). The disk check of an install start counts only these as in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "talvero/bootwell/pipeline/install_package.h"

namespace talvero::bootwell {

// Whether a file of this name in the downloads folder is a download of a `profile` run, or a
// part or stream file of one.
bool download_reused_by(InstallProfile profile, std::string_view file_name);

// The bytes of the folder's regular files that a `profile` run reuses (0 without the folder).
uint64_t reused_download_bytes(InstallProfile profile, const std::filesystem::path& downloads);

}  // namespace talvero::bootwell
