#include "talvero/bootwell/pipeline/downloads.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/files/setup_log.h"
#include "talvero/platform/atomic_file.h"
#include "talvero/platform/files.h"
#include "talvero/platform/http.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

// A transfer that moves nothing for this long has failed; a checksum has this long in all.
constexpr std::chrono::seconds kStall{60};
constexpr std::chrono::milliseconds kTextLimit{30000};

std::optional<uint64_t> content_length(const platform::HttpResponse& response) {
  auto value = response.header("Content-Length");
  if (!value) return std::nullopt;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// One plain stream into "<target>.download", renamed into place only when the body is whole.
class StreamDownloads : public PipelineDownloads {
 public:
  Status<std::string> fetch_file(const std::string& url, const fs::path& target,
                                 const fs::path& setup_log,
                                 const FileProgressHandler& on_progress) override {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return err(fmt::format("{}: {}", path_to_text(target.parent_path()), ec.message()));
    fs::path temp = target;
    temp += ".download";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return err(fmt::format("{}: {}", path_to_text(temp),
                             std::error_code(errno, std::generic_category()).message()));
    }
    platform::HttpClient client({.stall_timeout = kStall});
    std::optional<uint64_t> total;
    uint64_t done = 0;
    std::string write_error;
    auto report = [&](uint8_t percent) {
      on_progress(FileProgress{.percent = percent, .done = done, .total = total});
    };
    auto got = client.get(
        url, {},
        {.on_response =
             [&](const platform::HttpResponse& response) {
               total = content_length(response);
               return true;
             },
         .on_block =
             [&](std::string_view block) {
               while (!block.empty()) {
                 ssize_t n = ::write(fd, block.data(), block.size());
                 if (n < 0 && errno == EINTR) continue;
                 if (n < 0) {
                   write_error = std::error_code(errno, std::generic_category()).message();
                   return false;
                 }
                 block.remove_prefix(static_cast<std::size_t>(n));
                 done += static_cast<uint64_t>(n);
               }
               report(total && *total > 0
                          ? static_cast<uint8_t>(std::min<uint64_t>(99, done * 100 / *total))
                          : 0);
               return true;
             }});
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    auto fail = [&](std::string why) -> Status<std::string> {
      (void)platform::remove_file_at(temp);
      append_setup_log(setup_log, fmt::format("download failed for {}: {}", url, why));
      return err(std::move(why));
    };
    if (!write_error.empty()) return fail(fmt::format("{}: {}", path_to_text(temp), write_error));
    if (!got) return fail(got.error().text());
    if (!synced) return fail(fmt::format("{}: fsync failed", path_to_text(temp)));
    if (total && done != *total) {
      return fail(fmt::format("unerwartetes Ende: {} of {} bytes", done, *total));
    }
    auto placed = platform::replace_file(temp, target);
    if (!placed) return fail(placed.error().message);
    report(100);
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

  Result<std::vector<fs::path>, std::string> torch_wheels(const InstallLayout&, uint8_t, uint8_t,
                                                          ProgressSink&) override {
    return err(std::string("torch-Wheel-Download ist nicht verfügbar."));
  }
};

}  // namespace

PipelineDownloads& default_downloads() {
  static StreamDownloads downloads;
  return downloads;
}

}  // namespace talvero::bootwell
