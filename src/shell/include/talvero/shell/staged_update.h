// The staged update's file names: an installer waiting in `store::update_ready_dir()` is named
// "Talvero-{version}.exe"; a partial download carries the extension "teil" and has no version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace talvero::shell {

// The version of a staged installer's file: the part of the file name without its last
// extension after its last "-" (the whole name when it has none), when that is one or more
// non-empty runs of ASCII digits separated by "."; nothing otherwise.
std::optional<std::string> staged_installer_version(const std::filesystem::path& path);

}  // namespace talvero::shell
