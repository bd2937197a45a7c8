// The pipeline's road to the network: the uv archive and the torch pair's wheels. One interface so
// that the pipeline does not care how a file arrives; the library's own implementation,
// `default_downloads()`, is the installer's download road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "talvero/bootwell/download/download.h"
#include "talvero/bootwell/progress/progress.h"
#include "talvero/bootwell/tools/install_layout.h"
#include "talvero/common/result.h"

namespace talvero::bootwell {

class PipelineDownloads {
 public:
  virtual ~PipelineDownloads() = default;

  // Fetches `url` into `target`: the target is in place complete, or the call fails with the
  // error's text. A file of a known size (`expected_size` above 0) must have exactly that size.
  // Decisions and failures go to setup.log. Progress on the calling thread.
  virtual Status<std::string> fetch_file(const std::string& url,
                                         const std::filesystem::path& target,
                                         const std::filesystem::path& setup_log,
                                         const DownloadProgress& on_progress,
                                         uint64_t expected_size) = 0;

  // The verified wheel files of torch and torchaudio for the layout's torch index, torch first,
  // fetched into the downloads folder with progress from `start` to `end`; a German text.
  virtual Result<std::vector<std::filesystem::path>, std::string> torch_wheels(
      const InstallLayout& layout, uint8_t start, uint8_t end, ProgressSink& sink) = 0;
};

PipelineDownloads& default_downloads();

}  // namespace talvero::bootwell
