/*
 * Builds the diagnostic bundle in memory and sends it with one PUT under a newly made name. The
 * address is checked first, so a build without a real report host fails before any data is
 * gathered. Failures come back as text: a bundle error unchanged, a request error as one fixed
 * sentence, with its technical cause going to the session log.
 */
#include "talvero/setup/diagnostics/upload.h"

#include <fmt/format.h>

#include "talvero/platform/http.h"
#include "talvero/platform/random.h"
#include "talvero/setup/diagnostics/bundle.h"
#include "talvero/setup/report/report_settings.h"
#include "talvero/store/session_log.h"

namespace talvero::setup::diagnostics {

std::string diagnostics_archive_name() {
  std::string id;
  if (auto bytes = platform::random_bytes(16)) {
    for (unsigned char b : *bytes) id += fmt::format("{:02x}", b);
  } else {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Padding to 32 hex digits gives the name the same shape as 16 random bytes do; a count of 255
    // becomes thirty zeros and "ff".
    id = fmt::format("{:032x}", ns > 0 ? static_cast<unsigned long long>(ns) : 0ull);
  }
  return fmt::format("diagnose-{}.zip", id);
}

Status<std::string> send_diagnostics(const std::filesystem::path& data_root,
                                     const std::filesystem::path& local_root,
                                     const std::string& report_base,
                                     std::chrono::milliseconds limit) {
  if (!names_real_host_in(report_base)) return err(std::string(kNoDiagnosticsAddress));
  std::string archive;
  if (auto built = build_diagnostic_bundle(data_root, local_root, archive); !built) {
    return err(std::move(built).error());
  }
  platform::HttpClientOptions options;
  options.timeout = limit;
  options.proxy = platform::ProxyPolicy::kNone;
  platform::HttpClient client(options);
  // The name is appended directly, so report_base must already end in a slash.
  auto sent = client.put(report_base + diagnostics_archive_name(),
                         {"Content-Type", "application/zip"}, archive);
  if (!sent) {
    store::write_log_line("diagnose", fmt::format("upload failed: {}", sent.error().text()));
    return err(std::string("Diagnose konnte nicht gesendet werden."));
  }
  return Unit{};
}

}  // namespace talvero::setup::diagnostics
