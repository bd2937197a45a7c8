// The diagnostics bundle: a ZIP archive, made in memory, of what support needs to see why an
// installation or the recognition does not work: a summary of what is installed, the session
// logs, the settings and active-package files, the installer's log, the runtime's configuration
// and the package marker files. Newest files first within a byte budget; every text redacted
// (the user's folders, dictated words). The history, the correction log, the profile and every
// other file of the logs folder never go in: only session logs do. Only regular files go in, and
// no link is followed below the two folders: a link is a line of the skipped list. A text's tail
// starts at a line start when its cut line held dictated words.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/result.h"

namespace talvero::setup::diagnostics {

inline constexpr std::uint64_t kBundleFileBudget = 2000000;
inline constexpr std::uint64_t kBundleTotalBudget = 24000000;

// Fills `buffer` with the finished archive. Fails only when the archive itself cannot be made:
// "Diagnose-Zusammenfassung konnte nicht erstellt werden: {}", "Diagnose-ZIP konnte nicht
// geschrieben werden: {}" or "Diagnose-ZIP konnte nicht abgeschlossen werden: {}". A file that
// cannot be read or would exceed the budget becomes a line of "diagnose/skipped-files.txt". A
// tail goes in after "[gekürzt: letzte {} Bytes]" with the count of bytes it keeps.
Status<std::string> build_diagnostic_bundle(const std::filesystem::path& data_root,
                                            const std::filesystem::path& local_root,
                                            std::string& buffer);

// Whether a file of the logs folder may go into the bundle: session logs "talvero-YYYY-MM-DD.log"
// only. The history and correction logs, their temporary copies and anything else stay out.
bool is_bundled_log_name(std::string_view name);

// The names of the marker files (".talvero-*.json") in the folder, sorted byte-wise; by name
// alone, files or not. Empty when the folder cannot be listed.
std::vector<std::string> list_package_markers(const std::filesystem::path& folder);

}  // namespace talvero::setup::diagnostics
