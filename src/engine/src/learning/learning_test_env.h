// Test support for the profile, the correction log and the learning: a private data_root
// (TALVERO_DATA_ROOT) with its session log open on a fake clock, and a scoped file-size limit
// that makes writes fail as on a full disk, also for root.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "talvero/common/clock.h"
#include "talvero/common/testing.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::engine::testing {

class DataRoot {
 public:
  DataRoot()
      : clock_(UtcTime(std::chrono::seconds(1741064767))),  // 2025-03-04T05:06:07Z
        env_("TALVERO_DATA_ROOT", dir_.path().string()) {
    log_path_ = store::open_session_log({.redirect_standard_streams = false, .clock = &clock_})
                    .value_or(std::filesystem::path());
  }
  ~DataRoot() { store::close_session_log(); }
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  std::filesystem::path profile() const { return store::profile_path(); }
  std::filesystem::path corrections() const { return store::corrections_path(); }
  void write_profile(const std::string& content) const {
    talvero::testutil::write_file(profile(), content);
  }
  std::string read_profile() const { return talvero::testutil::read_file(profile()); }
  void write_corrections(const std::string& content) const {
    talvero::testutil::write_file(corrections(), content);
  }
  std::string read_corrections() const { return talvero::testutil::read_file(corrections()); }
  // Everything the session log holds so far.
  std::string log() const { return talvero::testutil::read_file(log_path_); }
  FakeClock& clock() { return clock_; }

 private:
  talvero::testutil::TempDir dir_;
  FakeClock clock_;
  talvero::testutil::ScopedEnv env_;
  std::filesystem::path log_path_;
};

// Writes that would make a file larger than `bytes` fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace talvero::engine::testing
