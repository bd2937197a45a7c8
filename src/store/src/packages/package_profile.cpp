/*
 * Translates a package profile into its current name, its legacy name and its engine, and parses
 * either kind of profile name back. The match is exact, so "CPU" or an engine name gives nullopt.
 */
#include "talvero/store/package_profile.h"

namespace talvero::store {

std::string_view profile_name(PackageProfile p) {
  return p == PackageProfile::kCpu ? "cpu" : "nvidia-gpu";
}

std::string_view legacy_profile_name(PackageProfile p) {
  return p == PackageProfile::kCpu ? "compatible" : "premium";
}

std::string_view engine_name(PackageProfile p) {
  return p == PackageProfile::kCpu ? "parakeet" : "whisper";
}

std::optional<PackageProfile> profile_from_name(std::string_view name) {
  if (name == "cpu" || name == "compatible") return PackageProfile::kCpu;
  if (name == "nvidia-gpu" || name == "premium") return PackageProfile::kNvidiaGpu;
  return std::nullopt;
}

}  // namespace talvero::store
