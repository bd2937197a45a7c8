// The install check: whether a package profile's Python runtime and model files lie on the
// disk, answered fresh from the disk at every call.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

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

// True when a regular file of at least 16 MiB is at the path (links are followed), and also
// when its metadata cannot be read for a reason other than nothing being there.
bool is_large_file(const std::filesystem::path& path);

// True when the folder's top level holds a regular file (not a link, not a folder) whose name,
// ASCII-lower-cased, begins with ".talvero-" and contains one of the words. False when the
// folder cannot be listed.
bool has_package_marker(const std::filesystem::path& folder,
                        std::initializer_list<std::string_view> words);

// The runtime (moving a legacy-named folder first), the model files under `model_cache_dir()`
// and the markers of the profile. Never fails: a check that cannot be made is false.
PackageStatus package_status(PackageProfile profile);

}  // namespace talvero::store
