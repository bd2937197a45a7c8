// A loopback file server and a download target in a temporary folder, with small parts so that
// the tests move megabytes, and the reports a download gives.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "talvero/bootwell/download/chunks.h"
#include "talvero/bootwell/download/download.h"
#include "talvero/bootwell/testing/run_records.h"
#include "talvero/common/testing.h"
#include "testing/loopback_server.h"

namespace talvero::bootwell::testing {

// Bytes that differ at every offset of interest, so a part in the wrong place shows.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline constexpr uint64_t kPart = 64 * 1024;

// The loopback server of a loaded machine can be starved for seconds, so only the cases of a
// stall bound their transfers' stalls short (`quick_stall`).
inline DownloadOptions small_parts() {
  DownloadOptions o;
  o.http.proxy = platform::ProxyPolicy::kNone;
  o.http.stall_timeout = std::chrono::seconds(60);
  o.part_size = kPart;
  o.parallel_threshold = 2 * kPart;
  return o;
}

inline DownloadOptions quick_stall() {
  DownloadOptions o = small_parts();
  o.http.stall_timeout = std::chrono::seconds(1);
  return o;
}

class DownloadTest : public ::testing::Test {
 protected:
  std::filesystem::path target() const { return dir_ / "dl" / "file.bin"; }
  std::filesystem::path log() const { return dir_ / "logs" / "setup.log"; }

  Status<DownloadError> fetch(const std::string& path, const DownloadOptions& options) {
    reports_.clear();
    return download_file(
        server_.url(path), target(), log(),
        [this](const DownloadReport& r) { reports_.push_back(r); }, options);
  }

  // Every file the download left in the target's folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(target().parent_path(), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Requests of `path` by the kind of GET.
  int plain_gets(const std::string& path) const {
    return server_.count(path) - static_cast<int>(server_.ranges(path).size());
  }

  std::vector<std::string> log_entries_() const { return log_entries(log()); }

  testutil::TempDir dir_;
  talvero::testing::LoopbackServer server_;
  std::vector<DownloadReport> reports_;
};

}  // namespace talvero::bootwell::testing
