#include "install_road.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "talvero/bootwell/pipeline/model_prefetch.h"
#include "talvero/bootwell/pipeline/testing/install_fixture.h"
#include "talvero/common/testing.h"

namespace talvero::e2e {

namespace fs = std::filesystem;

// The hub file the "cpu" package's fetch spends its bytes on.
constexpr const char* kCpuModelFile = "encoder-model.onnx.data";

InstallRoad::InstallRoad(const fs::path& dir) : bin_(dir / "bin") {
  fs::create_directories(dir / "fixture");
  fixture_ = std::make_unique<bootwell::testing::InstallFixture>(
      fs::path(TALVERO_SOURCE_TREE) / "tests/fixtures", dir / "fixture");
  fixture_->server().capture(kReportPath);
  // In place from the start, so a lookup through env()'s PATH meets this script before any
  // nvidia-smi the machine has.
  set_nvidia_smi("", 9);
}

// Defined here because deleting the fixture needs its complete type, which the header only
// declares.
InstallRoad::~InstallRoad() = default;

talvero::testing::LoopbackServer& InstallRoad::server() { return fixture_->server(); }

std::vector<std::string> InstallRoad::env() const {
  std::vector<std::string> env;
  for (const auto& [name, value] : fixture_->environment()) env.push_back(name + "=" + value);
  env.push_back("TALVERO_REPORT_BASE=" + fixture_->server().url(kReportPath));
  const char* path = std::getenv("PATH");
  // Prepended rather than replaced, so programs the machine provides are still found.
  env.push_back("PATH=" + bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
  return env;
}

std::vector<talvero::testing::LoopbackRequest> InstallRoad::report_uploads() const {
  return fixture_->server().captured();
}

void InstallRoad::set_nvidia_smi(const std::string& stdout_text, int exit_code) const {
  const fs::path script = bin_ / "nvidia-smi";
  // The output has a file of its own, so quotes and newlines in it need no shell escaping: ("", 9)
  // becomes a cat of an empty file, then exit 9.
  const fs::path text = bin_ / "nvidia-smi.out";
  testutil::write_file(text, stdout_text);
  testutil::write_file(script,
                       fmt::format("#!/bin/sh\ncat '{}'\nexit {}\n", text.string(), exit_code));
  ::chmod(script.c_str(), 0755);
}

void InstallRoad::drop_cpu_model_download(std::optional<std::uint64_t> after_bytes) {
  fixture_->drop_hub_file(std::string(bootwell::kParakeetOnnxRepo), kCpuModelFile, after_bytes);
}

void InstallRoad::fail_uv_download(int status) {
  // 0 is no HTTP status, so it can stand for putting the archive back; 503 would make the route
  // answer 503.
  if (status == 0) {
    fixture_->serve_uv_archive();
    return;
  }
  fixture_->server().route(fixture_->uv_release_path(),
                           [status](const talvero::testing::LoopbackRequest&) {
                             return talvero::testing::LoopbackReply::status_only(status);
                           });
}

void InstallRoad::hide_cpu_model_sizes() {
  fixture_->hide_hub_sizes(std::string(bootwell::kParakeetOnnxRepo),
                           {"encoder-model.onnx", kCpuModelFile});
}

int InstallRoad::uv_downloads() const {
  const auto downloads = fixture_->download_requests();
  return static_cast<int>(
      std::count(downloads.begin(), downloads.end(), fixture_->uv_release_path()));
}

}  // namespace talvero::e2e
