// The install check: whether a package profile's Python runtime and model files lie on the
// disk, answered fresh from the disk at every call.
#pragma once

#include <filesystem>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/store/package_profile.h"

namespace talvero::store {

struct PackageStatus {
  bool installed = false;  // runtime_ready and model_ready; the marker does not count
  bool runtime_ready = false;
  bool model_ready = false;
  bool marker_ready = false;

  friend bool operator==(const PackageStatus&, const PackageStatus&) = default;
};

// {"installed", "runtimeReady", "modelReady", "markerReady"} in this order.
Json package_status_json(const PackageStatus& status);

// The runtime (moving a legacy-named folder first), the model files under `model_cache_dir()`
// and the markers of the profile. Never fails: a check that cannot be made is false. A runtime
// beside an install mark is not ready, whatever lies in it.
PackageStatus package_status(PackageProfile profile);

// The folder of the profile's model files under `model_cache_dir()`.
std::filesystem::path package_model_dir(PackageProfile profile);

// The install mark: <local_root>/packages/<profile>/install-in-progress, set before an install
// changes the runtime and cleared once it has completed. It lies beside the runtime folder, so a
// run that replaces that folder keeps it, and a run killed half way leaves a runtime that counts
// as not installed. Runtimes installed without it count as the disk says.
std::filesystem::path install_mark_path(PackageProfile profile);
// Writes the mark durably; the error is the system's text.
Status<std::string> mark_install_in_progress(PackageProfile profile);
// Removes the mark (none there is fine); the error is the system's text.
Status<std::string> clear_install_mark(PackageProfile profile);

}  // namespace talvero::store
