#include "talvero/setup/report/report_settings.h"

#include <cstdlib>

#include "talvero/platform/http.h"
#include "talvero/store/paths.h"

namespace talvero::setup {

std::optional<std::filesystem::path> report_folder() {
  if (store::local_app_data().empty()) return std::nullopt;
  return store::report_dir();
}

std::string report_base() {
  const char* override_base = std::getenv("TALVERO_REPORT_BASE");
  if (override_base && platform::is_permitted_endpoint(override_base)) {
    std::string base = override_base;
    if (base.back() != '/') base.push_back('/');
    return base;
  }
  return "https://" TALVERO_REPORT_HOST "/talvero-report/";
}

bootwell::ReportEndpoint report_endpoint() { return {report_base()}; }

bootwell::Reporter start_install_reporter(std::string package) {
  bootwell::ReporterSettings settings;
  settings.package = std::move(package);
  settings.upload = [](const std::string& name, const bootwell::InstallSnapshot& report) {
    return bootwell::upload_install_report(report_endpoint(), name, report);
  };
  return bootwell::start_reporter(report_folder(), std::move(settings));
}

}  // namespace talvero::setup
