// The install report: the record of one installation run, its two JSON forms, and the file
// latest-install.json in the report folder that holds the newest one.
//
// The file form is indented by two blanks with non-ASCII written raw and no line feed at the
// end; the upload form is compact. Both keep the keys in the record's order and leave `device`
// out when there is none. Reading is strict: one object and white space, no duplicate key, the
// right types, unsigned integers within their range, and a status spelled exactly; unknown keys
// are skipped at every level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/platform/whole_file.h"

namespace talvero::bootwell {

enum class InstallStatus { kStarted, kRunning, kSucceeded, kFailed, kInterrupted };

// "started", "running", "succeeded", "failed", "interrupted".
std::string_view install_status_text(InstallStatus status);
std::optional<InstallStatus> parse_install_status(std::string_view text);

struct InstallStep {
  std::string stage;
  std::string message;
  uint64_t entered_at_unix_seconds = 0;
  std::optional<uint64_t> finished_at_unix_seconds;  // none while the step is open
  std::optional<uint64_t> duration_seconds;

  friend bool operator==(const InstallStep&, const InstallStep&) = default;
};

struct DeviceProfile {
  std::optional<std::string> windows_version;
  std::optional<std::string> windows_release;
  std::optional<std::string> windows_edition;
  std::optional<std::string> windows_build;
  std::string architecture = "unknown";  // "x86_64", "arm64", "x86" or "unknown"
  std::optional<std::string> cpu_name;
  std::optional<uint64_t> cpu_logical_cores;
  std::optional<uint64_t> total_ram_bytes;
  std::vector<std::string> gpu_names;
  std::optional<uint64_t> gpu_memory_bytes;
  std::optional<uint64_t> free_disk_bytes;
  std::string talvero_version;
  std::string setup_version;

  friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

struct InstallSnapshot {
  uint8_t schema_version = 1;
  std::string run_id;   // 32 lower-case hex digits
  std::string package;  // "cpu" or "nvidia-gpu"
  InstallStatus status = InstallStatus::kStarted;
  std::string stage = "start";
  uint8_t progress_percent = 0;
  uint64_t started_at_unix_seconds = 0;
  uint64_t updated_at_unix_seconds = 0;
  uint64_t duration_seconds = 0;
  std::optional<uint64_t> bytes_downloaded;
  std::optional<uint64_t> bytes_total;
  std::optional<std::string> error;
  std::optional<DeviceProfile> device;
  std::vector<InstallStep> steps;

  friend bool operator==(const InstallSnapshot&, const InstallSnapshot&) = default;
};

inline constexpr std::string_view kLatestInstallFile = "latest-install.json";
// Far above any report: a larger latest-install.json is no report of ours and is not read.
inline constexpr std::size_t kMaxLatestInstallBytes = 16 * 1024 * 1024;

Json install_snapshot_json(const InstallSnapshot& snapshot);
std::string install_snapshot_file_form(const InstallSnapshot& snapshot);
std::string install_snapshot_upload_form(const InstallSnapshot& snapshot);

// Whether `text` is a run id: 32 lower-case hex digits, as a run makes it.
bool is_run_id(std::string_view text);

// The record in `text` under the reading rules (a runId that is no run id included); the error
// names what was wrong.
Result<InstallSnapshot, std::string> parse_install_snapshot(std::string_view text);

// Stores the record in the file form as `folder`/latest-install.json, creating the folder and its
// parents, through a temporary file of its own that replaces the old file whole. Writers of one
// process take turns, so two never interleave.
Status<platform::SystemError> write_latest_install(const std::filesystem::path& folder,
                                                   const InstallSnapshot& snapshot);

// The record of `folder`/latest-install.json; the error is the file system's text or the
// reading rules' one.
Result<InstallSnapshot, std::string> read_latest_install(const std::filesystem::path& folder);

// Writes `replacement` as above, but only while the file still holds `expected` (unknown keys
// aside), checked and written in one turn with the other writers: a report that another run
// wrote meanwhile is kept. False when the file had changed or could not be read.
Result<bool, platform::SystemError> replace_latest_install(const std::filesystem::path& folder,
                                                           const InstallSnapshot& expected,
                                                           const InstallSnapshot& replacement);

}  // namespace talvero::bootwell
