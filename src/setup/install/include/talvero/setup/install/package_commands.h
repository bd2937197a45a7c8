// The package choice commands of the front end: which package is active and installed, the
// switch of the active package, and each package's download size. None installs anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "talvero/store/command_result.h"
#include "talvero/store/package_profile.h"

namespace talvero::setup::install {

// The whole download of a package in bytes; the install progress uses the same figures as its
// overall byte total.
inline constexpr std::uint64_t kCpuDownloadBytes = 2517000000;
inline constexpr std::uint64_t kNvidiaGpuDownloadBytes = 4367000000;
std::uint64_t package_download_bytes(store::PackageProfile profile);

// A package word as the front end sends it: trimmed, ASCII-lower-cased, then "cpu" or the older
// "compatible", "nvidia-gpu" or the older "premium"; anything else nullopt.
std::optional<store::PackageProfile> parse_profile_word(std::string_view word);

// {active, activeEngine, cpuInstalled, nvidiaGpuInstalled, cpuStatus, nvidiaGpuStatus}; active
// and activeEngine are null while nothing is set up. Any other failure to resolve the active
// package is answered with its text.
store::CommandResult package_state_load();

// Makes an installed package the active one: null, or "Unbekanntes Paket.", "Dieses Modell ist
// noch nicht fertig geladen." or the write error's text form, the file then unchanged.
store::CommandResult package_activate(std::string_view profile);

// {cpuBytes, nvidiaGpuBytes}.
store::CommandResult package_download_totals();

}  // namespace talvero::setup::install
