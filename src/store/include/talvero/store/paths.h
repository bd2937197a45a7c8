// The two data folders and the fixed paths beneath them.
//
// `data_root` is TALVERO_DATA_ROOT when set and not empty (read at every call), else the value
// cached by `fill_data_root_cache`, else the default computed afresh. Nothing here creates a
// folder; every writer creates the parent folder of the file it writes.
#pragma once

#include <filesystem>
#include <string_view>

#include "talvero/store/package_profile.h"

namespace talvero::store {

namespace fs = std::filesystem;

// The roaming data folder. Never fails.
fs::path data_root();
// The default roaming folder, ignoring TALVERO_DATA_ROOT: $APPDATA/Talvero, else
// $XDG_CONFIG_HOME/Talvero, else $HOME/.config/Talvero.
fs::path default_data_root();
// Fills the process-wide cache once with `default_data_root()`; later calls change nothing.
void fill_data_root_cache();

// The folder in place of LOCALAPPDATA: $LOCALAPPDATA, else $XDG_DATA_HOME, else
// $HOME/.local/share; empty when none is known. The installer needs it itself.
fs::path local_app_data();
// The local data folder: `local_app_data()`/Talvero, else `data_root()`.
fs::path local_root();

// base with each "/"-separated part of `relative` appended as one component.
fs::path join_relative(const fs::path& base, std::string_view relative);

fs::path package_runtime_dir(std::string_view profile_name);
// The runtime folder of the profile, moving a folder of its legacy name to the new name when
// only that exists. Never fails: a failed move yields the legacy folder.
fs::path resolve_package_runtime(PackageProfile profile);
fs::path model_cache_dir();
fs::path active_package_path();

fs::path settings_path();
fs::path profile_path();
fs::path totals_path();
fs::path update_attempt_marker_path();
fs::path transcripts_path();
fs::path corrections_path();
fs::path logs_dir();
fs::path migration_marker_path();
fs::path parakeet_transformers_dir();
fs::path update_ready_dir();
// The install reports (latest-install.json); used only when local_app_data() is known.
fs::path report_dir();

}  // namespace talvero::store
