#include "talvero/bootwell/pipeline/downloads.h"

#include <fmt/format.h>

#include "talvero/bootwell/download/torch_wheels.h"
#include "talvero/platform/http.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

// A published checksum has this long in all.
constexpr std::chrono::milliseconds kTextLimit{30000};

// The installer's download road; small texts as one bounded GET.
class RoadDownloads : public PipelineDownloads {
 public:
  Status<std::string> fetch_file(const std::string& url, const fs::path& target,
                                 const fs::path& setup_log,
                                 const DownloadProgress& on_progress) override {
    auto fetched = download_file(url, target, setup_log, on_progress);
    if (!fetched) return err(fetched.error().text());
    return Unit{};
  }

  Result<std::string, std::string> fetch_text(const std::string& url,
                                              std::size_t max_bytes) override {
    platform::HttpClient client({.timeout = kTextLimit});
    std::string body;
    bool too_long = false;
    auto got = client.get(url, {},
                          {.on_response = [](const platform::HttpResponse&) { return true; },
                           .on_block =
                               [&](std::string_view block) {
                                 if (body.size() + block.size() > max_bytes) {
                                   too_long = true;
                                   return false;
                                 }
                                 body.append(block);
                                 return true;
                               }});
    if (too_long) return err(fmt::format("more than {} bytes", max_bytes));
    if (!got) return err(got.error().text());
    return body;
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
