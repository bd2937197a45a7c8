// The installer's download road for its big files (the uv archive, the torch wheels).
//
// One plain GET first. When the server offers byte ranges and the file is big enough, that
// transfer is dropped after its head and the file comes as parts fetched by parallel workers,
// written in place into one file beside the target whose progress is recorded so that a later
// attempt resumes it, and moved onto the target; otherwise, and whenever the parallel road fails,
// one stream carries the whole body (after a fallback, on a fresh GET). Whatever the road, the file
// is complete, checked against its digest when one is given, and on the disk before it is renamed
// into the target's place; nothing short or foreign ever sits there. Every transfer is bounded in
// size (the expected size, else the announced one, else a limit) and in time (a minimum rate over a
// minute, and an overall bound from the size); a disk that runs full keeps no partial file.
// Decisions go to setup.log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "talvero/bootwell/progress/progress.h"
#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/platform/http.h"

namespace talvero::bootwell {

enum class DownloadErrorKind {
  kOther,
  kIo,             // a file of the download could not be written, read or moved
  kUnexpectedEnd,  // the body ended before (or went on after) the size it announced
  kTimeout,        // no byte moved within the stall bound
  kDigestMismatch,
};

struct DownloadError {
  DownloadErrorKind kind = DownloadErrorKind::kOther;
  std::string message;

  const std::string& text() const { return message; }
};

// What the progress callback gets, on the calling thread, after every block.
struct DownloadReport {
  bool total_known = false;
  uint64_t total = 0;  // meaningful when known
  std::optional<std::string> detail;
  uint64_t done = 0;
  uint8_t percent = 0;  // of this file alone
};

using DownloadProgress = std::function<void(const DownloadReport&)>;

struct DownloadOptions {
  // Every request's settings; a transfer slower than 1 KiB a second over a minute fails as a
  // time-out.
  platform::HttpClientOptions http{.stall_timeout = std::chrono::seconds(60),
                                   .stall_min_rate = 1024};
  uint64_t part_size = 33554432;
  unsigned workers = 8;
  // The smallest total fetched in parallel.
  uint64_t parallel_threshold = 67108864;
  // The SHA-256 (hex, any case) the file must have; none: the file is taken unchecked.
  std::optional<std::string> expected_sha256{};
  // The file's size when the caller knows it (a pinned file): another announced size, or a
  // body that ends short of it or goes on past it, fails the download.
  std::optional<uint64_t> expected_size{};
  // The most bytes taken when neither the caller nor the server gives the size.
  uint64_t unknown_size_limit = 16ull << 30;
  // The overall bound of one transfer of the file: this allowance plus its size at this many
  // bytes a second.
  std::chrono::seconds overall_allowance{600};
  uint64_t overall_min_rate = 64 * 1024;
  // The parallel road records how far its parts got after every this many bytes (and when it
  // fails), so a restart resumes there.
  uint64_t checkpoint_bytes = 64ull << 20;
  // The clock of the overall bound; null: the system's.
  Clock* clock = nullptr;
};

// Fetches `url` into `target`, logging to `setup_log`.
Status<DownloadError> download_file(const std::string& url, const std::filesystem::path& target,
                                    const std::filesystem::path& setup_log,
                                    const DownloadProgress& on_progress,
                                    const DownloadOptions& options = {});

// The progress callback of the uv archive: "download" updates from `start` over `span` percent.
DownloadProgress download_progress(ProgressSink& sink, uint8_t start, uint8_t span);

}  // namespace talvero::bootwell
