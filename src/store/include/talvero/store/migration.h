// The one-time copy of the user's data files from the legacy data folder into data_root.
//
// Once per data folder (until <data_root>/.migrated exists), each of the history, correction
// log, profile, settings and active package that data_root lacks is copied from the legacy
// folder; a file already in data_root wins. Copies go through a temporary file and a rename,
// so an interrupted copy never leaves a partial file that a later run would take as migrated.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"

namespace talvero::store {

// The migrated files, relative to both folders, in the order they are copied.
inline constexpr std::string_view kMigratedFiles[] = {
    "logs/transcripts.jsonl", "logs/corrections.jsonl", "config/profile.json",
    "config/settings.json", "config/active-package.json"};

// TALVERO_LEGACY_QVR_ROOT when set and not empty, else the built-in legacy folder.
std::filesystem::path legacy_data_root();

// Writes "status={status}\nunix={seconds}\n" to `path` in place, creating its parent folders.
Status<std::error_code> write_marker_file(const std::filesystem::path& path,
                                          std::string_view status, Clock& clock);

// The migration as the setup sequence runs it. Logs its outcome under "migration" (and, for a
// copy or a failure, a "[talvero] ..." line on standard error) and the start-up mark
// "migration checked" unless it failed. Returns the relative paths copied in this run, or the
// system's error text; a failed run leaves no marker, so the next start tries again and skips
// what was copied.
Result<std::vector<std::string>, std::string> migrate_legacy_data(Clock& clock);

}  // namespace talvero::store
