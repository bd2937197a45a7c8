// PackageProfile: the two recognition packages, "cpu" (Parakeet on the processor) and
// "nvidia-gpu" (Whisper on an NVIDIA card), with their older names "compatible" and "premium".
#pragma once

#include <optional>
#include <string_view>

namespace talvero::store {

enum class PackageProfile { kCpu, kNvidiaGpu };

// "cpu" or "nvidia-gpu".
std::string_view profile_name(PackageProfile p);
// "compatible" or "premium".
std::string_view legacy_profile_name(PackageProfile p);
// "parakeet" or "whisper".
std::string_view engine_name(PackageProfile p);
// Exact (case-sensitive) current or legacy name.
std::optional<PackageProfile> profile_from_name(std::string_view name);

}  // namespace talvero::store
