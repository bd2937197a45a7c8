/*
 * Judges from the files on disk whether a package is installed, working everything out anew for
 * each query. A package needs a runtime with an interpreter and a model with its files; marker
 * files are reported but do not decide. An install mark beside the runtime folder overrides how
 * whole the runtime looks: it is set before an install changes anything and cleared after the
 * install completes, so an interrupted run leaves the package counted as not installed.
 */
#include "talvero/store/install_check.h"

#include <cstdint>
#include <string>
#include <system_error>

#include "talvero/common/text.h"
#include "talvero/platform/atomic_file.h"
#include "talvero/platform/files.h"
#include "talvero/platform/os_names.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::store {
namespace {

namespace fs = std::filesystem;

using platform::has_package_marker;
using platform::is_large_file;
using platform::os_names::kBarePython;
using platform::os_names::kVenvPython;

constexpr std::string_view kVenvConfig = "pyvenv.cfg";

// A regular file, links followed: venv interpreters and the model hub's snapshot files are
// links to the real file on this system.
bool is_file(const fs::path& path) {
  // The error_code overload keeps a failed lookup from throwing; it then counts as no file.
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// Looks at the entry itself without following links, so a folder or a dangling link counts as
// present. A lookup that fails answers false.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool all_files(const fs::path& dir, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!is_file(dir / std::string(name))) return false;
  }
  return true;
}

bool runtime_ready(const fs::path& runtime) {
  if (!something_at(runtime)) return false;
  // A venv needs its interpreter and pyvenv.cfg together, while a bare runtime needs just the
  // interpreter.
  return (is_file(join_relative(runtime, kVenvPython)) && is_file(runtime / kVenvConfig)) ||
         is_file(join_relative(runtime, kBarePython));
}

bool whisper_model_ready() {
  fs::path repo = package_model_dir(PackageProfile::kNvidiaGpu);
  auto ref = read_whole_file(repo / "refs" / "main", kMaxConfigFileBytes);
  if (!ref) return false;
  // refs/main holds the name of the snapshot folder, often with a line end: "abc123\n" leads to
  // snapshots/abc123.
  fs::path snapshot = repo / "snapshots" / std::string(text::trim(*ref));
  // The small files only have to exist; the weights must also reach a minimum size, so a stub or
  // an early broken-off download does not count.
  return all_files(snapshot, {"config.json", "tokenizer.json"}) &&
         is_large_file(snapshot / "model.safetensors");
}

bool parakeet_model_ready() {
  fs::path dir = package_model_dir(PackageProfile::kCpu);
  return all_files(
             dir, {"config.json", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"}) &&
         is_large_file(dir / "encoder-model.onnx.data");
}

bool has_profile_marker(const fs::path& folder, PackageProfile profile) {
  if (profile == PackageProfile::kCpu) {
    return has_package_marker(folder, {"cpu", "parakeet", "compatible"});
  }
  return has_package_marker(folder, {"nvidia-gpu", "whisper", "cuda", "premium"});
}

}  // namespace

Json package_status_json(const PackageStatus& status) {
  return Json{{"installed", status.installed},
              {"runtimeReady", status.runtime_ready},
              {"modelReady", status.model_ready},
              {"markerReady", status.marker_ready}};
}

PackageStatus package_status(PackageProfile profile) {
  PackageStatus status;
  status.runtime_ready =
      runtime_ready(resolve_package_runtime(profile)) && !something_at(install_mark_path(profile));
  status.model_ready =
      profile == PackageProfile::kNvidiaGpu ? whisper_model_ready() : parakeet_model_ready();
  // A marker in either place is enough, and older names of the profile are accepted too.
  status.marker_ready = has_profile_marker(resolve_package_runtime(profile), profile) ||
                        has_profile_marker(model_cache_dir(), profile);
  status.installed = status.runtime_ready && status.model_ready;
  return status;
}

fs::path package_model_dir(PackageProfile profile) {
  return profile == PackageProfile::kNvidiaGpu
             ? model_cache_dir() / "models--openai--whisper-large-v3-turbo"
             : model_cache_dir() / "onnx" / "parakeet-tdt-0.6b-v3";
}

fs::path install_mark_path(PackageProfile profile) {
  // Kept next to the runtime folder and not inside it, so that deleting and rebuilding the runtime
  // leaves the mark in place.
  return package_runtime_dir(profile_name(profile)).parent_path() / "install-in-progress";
}

Status<std::string> mark_install_in_progress(PackageProfile profile) {
  // The start time, for whoever reads the folder; only the file's presence counts.
  auto written = platform::write_file_atomic(install_mark_path(profile), utc_timestamp() + "\n");
  if (!written) return err(written.error().message);
  return Unit{};
}

Status<std::string> clear_install_mark(PackageProfile profile) {
  auto removed = platform::remove_file_at(install_mark_path(profile));
  // A mark that is already gone counts as cleared, so the call can be repeated; other failures
  // reach the caller.
  if (!removed && removed.error() != std::errc::no_such_file_or_directory) {
    return err(removed.error().message());
  }
  return Unit{};
}

}  // namespace talvero::store
