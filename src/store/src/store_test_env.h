// Test support for the stores: a private data_root (TALVERO_DATA_ROOT) with its session log
// open on a fake clock, removed again at the end of the test.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "talvero/common/clock.h"
#include "talvero/common/testing.h"
#include "talvero/store/session_log.h"

namespace talvero::store::testutil {

// Noon UTC of a "YYYY-MM-DD" date.
inline UtcTime noon_of(std::string_view date) {
  int64_t day = days_from_civil(*parse_civil_date(date));
  return UtcTime(std::chrono::seconds(day * 86400 + 12 * 3600));
}

// The file's inode number: a whole-file rewrite gives the path a new one.
inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Runs `write` in a child process whose files may grow only to `limit` bytes, as on a disk that
// fills up: a write past it is cut short, the next one fails. The child's exit code is the
// answer of `write`; -1 when the child did not end normally.
inline int with_file_size_limit(rlim_t limit, const std::function<int()>& write) {
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit bound{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &bound);
    ::_exit(write());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class DataRootEnv {
 public:
  explicit DataRootEnv(std::string_view today = "2025-03-01")
      : clock_(noon_of(today)), root_env_("TALVERO_DATA_ROOT", dir_.path().string()) {
    log_path_ = open_session_log({.redirect_standard_streams = false, .clock = &clock_})
                    .value_or(std::filesystem::path());
  }
  ~DataRootEnv() { close_session_log(); }
  DataRootEnv(const DataRootEnv&) = delete;
  DataRootEnv& operator=(const DataRootEnv&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }
  FakeClock& clock() { return clock_; }
  void set_today(std::string_view date) { clock_.set_utc(noon_of(date)); }
  const std::filesystem::path& log_path() const { return log_path_; }
  // Everything logged so far.
  std::string log() const { return talvero::testutil::read_file(log_path_); }

 private:
  talvero::testutil::TempDir dir_;
  FakeClock clock_;
  talvero::testutil::ScopedEnv root_env_;
  std::filesystem::path log_path_;
};

}  // namespace talvero::store::testutil
