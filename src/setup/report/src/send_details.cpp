#include "talvero/setup/report/send_details.h"

#include <fmt/format.h>

#include "talvero/setup/report/report_settings.h"
#include "talvero/store/session_log.h"

namespace talvero::setup {

Status<std::string> send_install_details(const bootwell::ReportEndpoint& endpoint,
                                         const DeviceProfileFn& profile) {
  const auto folder = report_folder();
  if (!folder) return err(std::string("Kein Platz für Berichte gefunden."));
  auto fail = [](const std::string& detail) -> Status<std::string> {
    store::write_log_line("quality", fmt::format("send details failed: {}", detail));
    return err(std::string("Diagnose konnte nicht gesendet werden."));
  };
  // Checked before anything is read, so the upload below is always addressed.
  if (!names_real_host_in(endpoint.base)) return err(std::string(kNoReportAddress));
  auto read = bootwell::read_latest_install(*folder);
  if (!read) return fail(read.error());

  bootwell::InstallSnapshot report = *read;
  report.device = profile();
  if (auto sent = bootwell::upload_install_report(endpoint, report.run_id + ".json", report);
      !sent) {
    return fail(sent.error());
  }
  // The upload took up to 3 s, in which the Reporter of a new run may have written its own
  // report: that one stays. A failed write-back is no failure of the send.
  report.device.reset();
  (void)bootwell::replace_latest_install(*folder, *read, report);
  return Unit{};
}

}  // namespace talvero::setup
