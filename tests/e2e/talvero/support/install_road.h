// InstallRoad: everything a first installation by the real talvero talks to, private to one
// test: the loopback stand-ins of the uv release, the package and torch indexes and the model
// hub (the pipeline's InstallFixture), the install report endpoint capturing its uploads on the
// same server, and a stand-in nvidia-smi on PATH. `env()` points talvero at all of it; pass it
// to DictationDesk::start_talvero (or TalveroInstance::start) beside the user's folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback_server.h"

// Declared only: the pipeline's headers do not survive X11's macros, which the desk's bring.
namespace talvero::bootwell::testing {
class InstallFixture;
}

namespace talvero::e2e {

// The report endpoint's path on the fixture's server (TALVERO_REPORT_BASE).
inline constexpr const char* kReportPath = "/talvero-report/";

class InstallRoad {
 public:
  // Builds the fixture's files in `dir` (a private folder) and starts serving.
  explicit InstallRoad(const std::filesystem::path& dir);
  ~InstallRoad();

  // TALVERO_UV_DOWNLOAD_BASE, TALVERO_TORCH_INDEX, TALVERO_TEST_SIMPLE_INDEX, HF_ENDPOINT,
  // TALVERO_REPORT_BASE and PATH (the stand-in nvidia-smi first), as "NAME=value".
  std::vector<std::string> env() const;

  bootwell::testing::InstallFixture& fixture() { return *fixture_; }
  talvero::testing::LoopbackServer& server();
  // The install reports uploaded so far (PUTs under kReportPath).
  std::vector<talvero::testing::LoopbackRequest> report_uploads() const;

  // The stand-in nvidia-smi prints `stdout_text` and exits with `exit_code`. The default is
  // a machine without an NVIDIA driver: no output, exit code 9.
  void set_nvidia_smi(const std::string& stdout_text, int exit_code) const;

  // The "cpu" package's big model file is cut after `after_bytes` and its connection dropped,
  // at every request until called with none.
  void drop_cpu_model_download(std::optional<std::uint64_t> after_bytes);
  // uv's release archive is answered with this status (0: served again).
  void fail_uv_download(int status);
  // The hub lists the "cpu" package's two big model files without their sizes.
  void hide_cpu_model_sizes();
  // How often uv's release archive was downloaded.
  int uv_downloads() const;

 private:
  std::filesystem::path bin_;
  std::unique_ptr<bootwell::testing::InstallFixture> fixture_;
};

}  // namespace talvero::e2e
