// The torch pair of the nvidia-gpu profile as local wheel files: found on the torch index's
// package pages (PEP 503), chosen by the tags of their file names for this machine, reused
// when a verified copy is already in the downloads folder, otherwise downloaded and checked
// against the index's SHA-256 before they count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/bootwell/download/download.h"
#include "talvero/bootwell/progress/progress.h"
#include "talvero/common/result.h"

namespace talvero::bootwell {

// A wheel link of an index page.
struct WheelLink {
  std::string url;        // the index, "/", the link's encoded file name
  std::string file_name;  // "%2B" decoded to "+"
  std::optional<std::string> sha256;
};

// Whether the wheel file name (PEP 427: dist-version(-build)-python-abi-platform.whl) is
// `name` at `version` (or a local build of it, "+..."), for CPython 3.11, on a platform this
// machine runs. Names with other characters than letters, digits and "._+-" never fit.
bool wheel_fits(std::string_view file_name, std::string_view name, std::string_view version);

// Whether the file name is a wheel of the pinned torch or torchaudio that fits this machine.
bool is_pinned_torch_wheel(std::string_view file_name);

// The first link of the page that fits; none when no link does.
std::optional<WheelLink> find_wheel(std::string_view page, std::string_view index,
                                    std::string_view name, std::string_view version);

// The progress callback of one wheel: "packages" updates from `low` to `high`, number n + 1 of
// the three downloads.
DownloadProgress torch_download_progress(ProgressSink& sink, uint8_t low, uint8_t high, uint8_t n);

struct TorchWheelSource {
  std::string index;  // the torch index URL
  std::filesystem::path downloads;
  std::filesystem::path setup_log;
};

// torch, then torchaudio, reporting from `start` to `end`; the two local paths, torch first, or
// a German error text.
Result<std::vector<std::filesystem::path>, std::string> download_torch_wheels(
    const TorchWheelSource& source, uint8_t start, uint8_t end, ProgressSink& sink,
    const DownloadOptions& options = {});

}  // namespace talvero::bootwell
