// The diagnostics upload: the bundle, built in memory, sent with one PUT to the report base
// under a fresh random name. No retry: a new attempt is a new name.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/setup/report/report_settings.h"

namespace talvero::setup::diagnostics {

// "diagnose-{32 lowercase hex digits}.zip": 16 random bytes, or the nanoseconds since 1970 in
// hex when the random source fails.
std::string diagnostics_archive_name();

// The answer when the report base names no server (a build without a report host and no
// TALVERO_REPORT_BASE): nothing is built or sent.
inline constexpr std::string_view kNoDiagnosticsAddress = kNoReportAddress;

// Builds the bundle and PUTs it to `report_base` + the archive name as application/zip, without
// a proxy, within `limit` for the whole request. A builder error is answered with its text and
// nothing is sent; a failed request (status 400 or above included) is logged as "upload
// failed: {}" under "diagnose" and answered with "Diagnose konnte nicht gesendet werden.".
Status<std::string> send_diagnostics(const std::filesystem::path& data_root,
                                     const std::filesystem::path& local_root,
                                     const std::string& report_base,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace talvero::setup::diagnostics
