// Where install reports live and where they go, and the Reporter of an installation run.
//
// The report folder is `local_app_data()`/Talvero/quality and exists only when that folder is
// known. The report base is "https://<TALVERO_REPORT_HOST>/talvero-report/", or the run-time
// override TALVERO_REPORT_BASE (read at each call) when it is a permitted endpoint: https, or
// plain http to a loopback host. The diagnostics upload shares the base.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/bootwell/report/report_upload.h"
#include "talvero/bootwell/report/reporter.h"

namespace talvero::setup {

std::optional<std::filesystem::path> report_folder();

// Ends with "/".
std::string report_base();

// Whether a host setting of the build (report or update host, "host[:port]") names a server: the
// defaults' reserved ".invalid" names, which never resolve, stand for none.
bool names_real_host(std::string_view host);
// Whether `base` ("scheme://host[:port]/...") names a server by that rule.
bool names_real_host_in(std::string_view base);
bootwell::ReportEndpoint report_endpoint();

// The answer when the report base names no server (a build without a report host and no
// TALVERO_REPORT_BASE): nothing is contacted.
inline constexpr std::string_view kNoReportAddress =
    "In dieser Version ist keine Adresse für Diagnosen hinterlegt.";

// `upload_install_report`, unless the endpoint names no server: then kNoReportAddress, and no
// connection is made.
Status<std::string> upload_report_if_addressed(const bootwell::ReportEndpoint& endpoint,
                                               const std::string& name,
                                               const bootwell::InstallSnapshot& report);

// The Reporter of a new installation run of `package`: the report folder above, the interval of
// 15 s, the finish wait of 7 s, and uploads to the report base as it is at each upload (none
// while it names no server). Absent when the report folder is unknown.
bootwell::Reporter start_install_reporter(std::string package);

}  // namespace talvero::setup
