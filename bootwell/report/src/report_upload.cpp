/*
 * An install report is turned into its upload form and sent with one HTTP PUT to the endpoint's
 * base joined directly to the name, so the base must bring its own trailing slash.
 */
#include "talvero/bootwell/report/report_upload.h"

#include "talvero/platform/http.h"

namespace talvero::bootwell {

Status<std::string> upload_install_report(const ReportEndpoint& endpoint, const std::string& name,
                                          const InstallSnapshot& snapshot) {
  std::string body = install_snapshot_upload_form(snapshot);
  platform::HttpClientOptions options;
  options.timeout = kReportUploadLimit;
  options.proxy = platform::ProxyPolicy::kNone;
  options.ca_file = endpoint.ca_file;
  platform::HttpClient client(options);
  auto response = client.put(endpoint.base + name, {"Content-Type", "application/json"}, body);
  // Only the error's text reaches the caller.
  if (!response) return err(response.error().text());
  return Unit{};
}

}  // namespace talvero::bootwell
