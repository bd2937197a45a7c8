// What the start does to the data folders before anything reads them: makes them private and
// clears what killed writes left behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace talvero::store {

// Creates `data_root` and `local_root` with mode 0700 and narrows them to 0700 when they exist
// with a wider mode (only folders of this user; a symbolic link is left alone). The failures,
// as "<folder>: <system text>", for the log; nothing fails the start.
std::vector<std::string> make_data_folders_private();

// Removes the temporary files of whole-file writes ("<name>.<pid>-<n>.tmp" and
// "<name>.<pid>.tmp") in `folders` (not below them) whose writing process no longer exists.
// Returns the paths removed.
std::vector<std::filesystem::path> remove_leftover_temp_files(
    const std::vector<std::filesystem::path>& folders);

// The folders our whole-file writes use: data_root, its config and logs, local_root and the
// install reports' folder.
std::vector<std::filesystem::path> temp_file_folders();

}  // namespace talvero::store
