// `package_install_send_details`: the latest install report sent once more on the user's
// request, this time with a description of the machine, which is never kept in the file.
#pragma once

#include <functional>
#include <string>

#include "talvero/bootwell/report/install_report.h"
#include "talvero/bootwell/report/report_upload.h"
#include "talvero/common/result.h"

namespace talvero::setup {

using DeviceProfileFn = std::function<bootwell::DeviceProfile()>;

// Reads latest-install.json of the report folder, adds `profile()` as its `device` and uploads
// it as "{runId}.json". After a successful upload the file is written back without the profile,
// but only while it still holds the report that was read: a run that started meanwhile keeps
// its own report. A failure is logged as "send details failed: {}" under "quality" and answered
// with "Diagnose konnte nicht gesendet werden."; without a report folder the answer is "Kein
// Platz für Berichte gefunden." and nothing is logged. When the endpoint names no server the
// answer is kNoReportAddress: nothing is read, logged or sent.
Status<std::string> send_install_details(const bootwell::ReportEndpoint& endpoint,
                                         const DeviceProfileFn& profile);

}  // namespace talvero::setup
