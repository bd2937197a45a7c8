// The whole installation of one recognition package: the folders under <local_app_data>/Talvero,
// then the installer tool (uv), the Python runtime, the torch pair ("nvidia-gpu"), the pinned
// packages, the torch repair ("nvidia-gpu"), the model fetch and the closing update at 98.
//
// Every step reuses what an earlier attempt left when it still works and rebuilds it otherwise,
// so a failed run is simply started again. The pipeline shows nothing: it reports through the
// sink and returns success or one German text. The package's marker (.talvero-<profile>.json
// in the runtime) is removed just before the run first changes the runtime and written last, so
// it only stands beside a package whose every step passed. Its record of the same name in the
// model cache, written with it, stays: the package was installed here once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/bootwell/pipeline/downloads.h"
#include "talvero/bootwell/progress/progress.h"
#include "talvero/bootwell/runner/runner.h"
#include "talvero/bootwell/tools/install_layout.h"
#include "talvero/platform/process.h"

namespace talvero::bootwell {

enum class InstallProfile { kCpu, kNvidiaGpu };

// "cpu" / "nvidia-gpu"; and back (none for any other text).
std::string_view install_profile_name(InstallProfile profile);
std::optional<InstallProfile> install_profile_from_name(std::string_view name);

// The percents p0 to p14 that place every step on the overall bar.
using Milestones = std::array<uint8_t, 15>;
const Milestones& milestones(InstallProfile profile);

// The uv requirements of the package step, in order (6 for "cpu", 15 for "nvidia-gpu").
const std::vector<std::string>& pinned_requirements(InstallProfile profile);

// The folders of one run under <local_app_data>/Talvero.
InstallLayout install_layout(const std::filesystem::path& local_app_data, InstallProfile profile,
                             std::string torch_index);

// Where the installer's downloads come from; the caller resolves them (build settings and their
// run-time overrides).
struct InstallHosts {
  // The base of the uv release download, e.g. "https://github.com"; the asset's path
  // /astral-sh/uv/releases/download/{version}/uv-x86_64-unknown-linux-gnu.tar.gz is appended.
  std::string uv_download_base;
  std::string uv_version;  // the pinned uv version, e.g. "0.13.9"
  // The pinned SHA-256 of the archive (hex), the only trust root of the uv that runs; empty:
  // uv is not fetched at all.
  std::string uv_sha256;
  uint64_t uv_size = 0;  // the pinned archive's size in bytes; 0: bounded by its digest alone
  std::string
      torch_index;  // the CUDA 12.8 wheel index, e.g. "https://download.pytorch.org/whl/cu128"
};

// The tick periods of the long tool runs (tests shorten them).
struct PipelineTiming {
  std::chrono::milliseconds runtime_tick{2000};
  std::chrono::milliseconds packages_tick{2000};
  std::chrono::milliseconds torch_tick{8000};
  std::chrono::milliseconds uv_version_limit{5000};  // `uv --version` of a present uv
};

struct PipelineSettings {
  // The user's local application data folder; empty when it could not be found.
  std::filesystem::path local_app_data;
  InstallHosts hosts;
  // The download road; null: the library's own.
  PipelineDownloads* downloads = nullptr;
  platform::ProcessSpawner* spawner = nullptr;  // null: the system's
  RunnerLimits limits{};
  PipelineTiming timing{};
  // Called once, just before the run first changes the runtime (replacing it, or installing
  // into it); its failure ends the run with that text. Whatever fails before that point leaves
  // the package as it was.
  std::function<Status<std::string>()> before_runtime_change{};
};

// Runs the installation on the calling thread. The failure is the German text for the user.
RunResult install_package(InstallProfile profile, const PipelineSettings& settings,
                          ProgressSink& sink);

// The marker that the last step writes into the runtime: .talvero-<profile>.json.
std::filesystem::path package_marker_path(const InstallLayout& layout, InstallProfile profile);
// The record that the package was installed here, beside the model files (which no run
// replaces): .talvero-<profile>.json in the model cache. No run removes it.
std::filesystem::path package_record_path(const InstallLayout& layout, InstallProfile profile);

}  // namespace talvero::bootwell
