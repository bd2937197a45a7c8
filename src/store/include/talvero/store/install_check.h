// The install check: whether a package profile's Python runtime and model files lie on the
// disk, answered fresh from the disk at every call.
#pragma once

#include <filesystem>

#include "talvero/common/json.h"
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
// and the markers of the profile. Never fails: a check that cannot be made is false.
PackageStatus package_status(PackageProfile profile);

}  // namespace talvero::store
