/*
 * Carries the data files of an earlier installation into the current data root once, then records
 * that in a marker file. The marker is looked at first and written last: a failed copy returns
 * before it, so the next run tries again and skips the files that already arrived. Failures reach
 * the session log, standard error and the caller with the same text.
 */
#include "talvero/store/migration.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "talvero/platform/atomic_file.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::store {
namespace {

namespace fs = std::filesystem;

// Where the earlier version kept its data when no variable names the folder. A folder only the
// administrator can create, so no other user can plant files that would be copied in.
constexpr const char* kBuiltInLegacyRoot = "/opt/QVR";

// Any stat failure counts as absent, so a path behind a folder that may not be searched is treated
// like a missing one.
bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

// Reads the whole source and writes it beside the target before renaming it into place.
Status<std::string> copy_file_atomic(const fs::path& src, const fs::path& dst) {
  // The extension of the source picks the size cap: .jsonl files get the log limit, others the
  // config limit.
  const bool json_lines = src.extension() == ".jsonl";
  auto content = read_whole_file(src, json_lines ? kMaxLogFileBytes : kMaxConfigFileBytes);
  if (!content) return err(content.error().error.message);
  if (auto written = write_file_atomic(dst, *content); !written) {
    return err(written.error().message);
  }
  return Unit{};
}

// One line on standard error; a failed write is dropped (fmt::print would throw).
void print_to_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Both reports format the text before the last line moves it into the result; moving it earlier
// would leave them empty.
Result<std::vector<std::string>, std::string> failed(std::string error) {
  write_log_line("migration", fmt::format("failed: {}", error));
  print_to_stderr(fmt::format("[talvero] migration failed: {}", error));
  return err(std::move(error));
}

}  // namespace

fs::path legacy_data_root() {
  const char* v = std::getenv("TALVERO_LEGACY_QVR_ROOT");
  // An empty variable counts as unset; taken literally it would make every legacy path relative to
  // the working directory.
  if (v != nullptr && *v != '\0') return fs::path(v);
  return kBuiltInLegacyRoot;
}

// Writes in place, without a temporary file and rename: migrate_legacy_data only asks whether the
// marker exists, not what it says.
Status<std::error_code> write_marker_file(const fs::path& path, std::string_view status,
                                          Clock& clock) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = platform::create_private_folders(parent); !made) {
      return err(std::error_code(static_cast<int>(made.error().code), std::generic_category()));
    }
  }
  int64_t secs = clock.unix_seconds();
  // A clock set before 1970 is recorded as 0 instead of a negative number.
  std::string content = fmt::format("status={}\nunix={}\n", status, secs < 0 ? 0 : secs);
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::kPrivateFileMode);
  if (fd < 0) return err(std::error_code(errno, std::generic_category()));
  std::string_view rest = content;
  int e = 0;
  // write may take only part of the text, so the written prefix is dropped and the rest goes
  // again. EINTR leaves e at 0 and so retries; another error ends the loop.
  while (!rest.empty() && e == 0) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno != EINTR) e = errno;
    if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that came late, but it must not hide an earlier one.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) return err(std::error_code(e, std::generic_category()));
  return Unit{};
}

Result<std::vector<std::string>, std::string> migrate_legacy_data(Clock& clock) {
  const fs::path root = data_root();
  if (auto made = create_private_folders(root); !made) return failed(made.error().message);
  std::error_code ec;

  std::vector<std::string> copied;
  const fs::path marker = migration_marker_path();
  if (!metadata_readable(marker)) {
    const fs::path legacy = legacy_data_root();
    std::string status = "ok";
    // A missing legacy folder still gets a marker, so the question is settled for later starts
    // too.
    if (!metadata_readable(legacy)) {
      status = "no-legacy-source";
    } else {
      for (std::string_view relative : kMigratedFiles) {
        fs::path src = join_relative(legacy, relative);
        fs::path dst = join_relative(root, relative);
        // A file already in the data root wins. This check also lets a run after a failure pass
        // over what the failed run had copied.
        if (!metadata_readable(src) || metadata_readable(dst)) continue;
        if (auto r = copy_file_atomic(src, dst); !r) return failed(r.error());
        copied.emplace_back(relative);
      }
    }
    if (auto written = write_marker_file(marker, status, clock); !written) {
      return failed(written.error().message());
    }
    if (!copied.empty()) {
      std::string message = fmt::format("migrated {} file(s) from legacy QVR: {}", copied.size(),
                                        quoted_list(copied));
      write_log_line("migration", message);
      print_to_stderr("[talvero] " + message);
    }
  }
  // Outside the marker test, so a start that has nothing to migrate logs it too; the failure paths
  // return before it.
  log_startup_mark("migration checked");
  return copied;
}

}  // namespace talvero::store
