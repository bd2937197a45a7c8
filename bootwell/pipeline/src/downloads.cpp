/*
 * Connects the pipeline's download interface to the real download functions: a single file goes
 * through download_file, the torch pair through download_torch_wheels with the index, folder and
 * log taken from the layout. One instance without state of its own, shared through
 * default_downloads, serves the runs whose settings name no download road.
 */
#include "talvero/bootwell/pipeline/downloads.h"

#include <fmt/format.h>

#include "talvero/bootwell/download/torch_wheels.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

// The installer's download road.
class RoadDownloads : public PipelineDownloads {
 public:
  Status<std::string> fetch_file(const std::string& url, const fs::path& target,
                                 const fs::path& setup_log, const DownloadProgress& on_progress,
                                 uint64_t expected_size) override {
    DownloadOptions options;
    // The option stays unset for 0, the value that stands for no pinned size.
    if (expected_size > 0) options.expected_size = expected_size;
    auto fetched = download_file(url, target, setup_log, on_progress, options);
    if (!fetched) return err(fetched.error().text());
    return Unit{};
  }

  Result<std::vector<fs::path>, std::string> torch_wheels(const InstallLayout& layout,
                                                          uint8_t start, uint8_t end,
                                                          ProgressSink& sink) override {
    return download_torch_wheels(TorchWheelSource{.index = layout.torch_index,
                                                  .downloads = layout.downloads,
                                                  .setup_log = layout.setup_log},
                                 start, end, sink);
  }
};

}  // namespace

PipelineDownloads& default_downloads() {
  static RoadDownloads downloads;
  return downloads;
}

}  // namespace talvero::bootwell
