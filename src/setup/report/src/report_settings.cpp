/*
 * Settles the report folder and the upload address, and puts a host check in front of the upload.
 * The address runs from report_base() through report_endpoint() into upload_report_if_addressed(),
 * which stops when the host is a reserved one. The reporter's upload callback walks this chain at
 * each call instead of keeping an endpoint.
 */
#include "talvero/setup/report/report_settings.h"

#include <cstdlib>

#include "talvero/common/text.h"
#include "talvero/platform/http.h"
#include "talvero/store/paths.h"

namespace talvero::setup {

std::optional<std::filesystem::path> report_folder() {
  if (store::local_app_data().empty()) return std::nullopt;
  return store::report_dir();
}

std::string report_base() {
  const char* override_base = std::getenv("TALVERO_REPORT_BASE");
  // An empty override is turned away here, which base.back() below relies on.
  if (override_base && platform::is_permitted_endpoint(override_base)) {
    std::string base = override_base;
    if (base.back() != '/') base.push_back('/');
    return base;
  }
  return "https://" TALVERO_REPORT_HOST "/talvero-report/";
}

bool names_real_host(std::string_view host) {
  // The port goes first, then trailing dots, then case: "X.INVALID.:443" is compared as
  // "x.invalid".
  host = host.substr(0, host.find(':'));
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string lower = text::ascii_lower(host);
  return !lower.empty() && lower != "invalid" && !lower.ends_with(".invalid");
}

bool names_real_host_in(std::string_view base) {
  auto scheme = base.find("://");
  if (scheme == std::string_view::npos) return false;
  base.remove_prefix(scheme + 3);
  // Cuts at the path, query or fragment, so an ".invalid" further on in the URL does not count.
  return names_real_host(base.substr(0, base.find_first_of("/?#")));
}

bootwell::ReportEndpoint report_endpoint() { return {report_base()}; }

Status<std::string> upload_report_if_addressed(const bootwell::ReportEndpoint& endpoint,
                                               const std::string& name,
                                               const bootwell::InstallSnapshot& report) {
  if (!names_real_host_in(endpoint.base)) return err(std::string(kNoReportAddress));
  return bootwell::upload_install_report(endpoint, name, report);
}

bootwell::Reporter start_install_reporter(std::string package) {
  bootwell::ReporterSettings settings;
  settings.package = std::move(package);
  // Captures nothing, so it stays valid after this function returns.
  settings.upload = [](const std::string& name, const bootwell::InstallSnapshot& report) {
    return upload_report_if_addressed(report_endpoint(), name, report);
  };
  return bootwell::start_reporter(report_folder(), std::move(settings));
}

}  // namespace talvero::setup
