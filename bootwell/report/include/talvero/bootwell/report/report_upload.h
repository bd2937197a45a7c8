// Sending an install report to the maker's report endpoint: one PUT of the compact form to
// "<base><name>", a fresh client each time, 3 s for the whole exchange, never a proxy, no retry,
// nothing logged. The caller decides what a failure means.
#pragma once

#include <chrono>
#include <string>

#include "talvero/bootwell/report/install_report.h"
#include "talvero/common/result.h"

namespace talvero::bootwell {

inline constexpr std::chrono::milliseconds kReportUploadLimit{3000};

struct ReportEndpoint {
  std::string base;       // "https://<host>/talvero-report/", or a loopback base in tests
  std::string ca_file{};  // tests only: the CA to trust in place of the system's
};

// Success for a status below 400 (the body is not read); otherwise the client's description.
Status<std::string> upload_install_report(const ReportEndpoint& endpoint, const std::string& name,
                                          const InstallSnapshot& snapshot);

}  // namespace talvero::bootwell
