// The Reporter: a thread ("talvero-reporting") that follows one installation run from the side.
//
// It groups the run's progress into steps, stores the report in latest-install.json after every
// batch of events, uploads it at its start, when a new step begins (while uploads succeed), on
// every interval and at the finish, and first turns an unfinished report of an earlier run into
// "interrupted". Every text it stores is redacted. Sending never blocks; only `report_finish`
// waits, and at most the finish wait. A Reporter can be absent: then every call does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "talvero/bootwell/report/install_report.h"
#include "talvero/common/channel.h"
#include "talvero/common/clock.h"
#include "talvero/common/result.h"

namespace talvero::bootwell {

// Unix time in whole seconds; 0 before 1970.
uint64_t unix_now(Clock& clock = system_clock());

struct ReportProgress {
  std::optional<uint64_t> bytes_done;
  std::optional<uint64_t> bytes_total;
  std::string stage;
  std::string message;
  uint8_t percent = 0;
};

struct ReportFinish {
  InstallStatus status = InstallStatus::kSucceeded;
  std::optional<std::string> error;
  Sender<Unit> ack;
};

using ReportEvent = std::variant<ReportProgress, ReportFinish>;

// (name, report) -> success or the failure's text.
using ReportUpload =
    std::function<Status<std::string>(const std::string& name, const InstallSnapshot& report)>;

struct ReporterSettings {
  std::string package;  // "cpu" or "nvidia-gpu"
  ReportUpload upload;
  Clock* clock = &system_clock();  // for the report's Unix times
  std::chrono::milliseconds interval{15000};
  std::chrono::milliseconds finish_wait{7000};
  std::chrono::milliseconds settle{10};  // folds a burst of events into one batch
  // Called on the thread when it ends (tests wait for it).
  std::function<void()> on_end{};
};

class Reporter {
 public:
  Reporter() = default;  // absent
  bool present() const { return sender_ != nullptr; }

  // Never waits; dropped when the thread has ended.
  void report_progress(std::optional<uint64_t> bytes_done, std::optional<uint64_t> bytes_total,
                       std::string stage, std::string message, uint8_t percent) const;
  // Waits at most the finish wait for the last write and upload.
  void report_finish(InstallStatus status, std::optional<std::string> error) const;
  // report_finish(failed, redact_text(message)).
  void report_failure(std::string_view message) const;
  // The same finish, sent without waiting for it (for callers that must not block).
  void send_failure(std::string_view message) const;

 private:
  friend Reporter start_reporter(const std::optional<std::filesystem::path>&, ReporterSettings);
  std::shared_ptr<Sender<ReportEvent>> sender_;
  std::chrono::milliseconds finish_wait_{7000};
};

// Starts the thread for a new run of `settings.package`. Absent, with nothing logged or
// written, when there is no report folder, no random bytes or no thread.
Reporter start_reporter(const std::optional<std::filesystem::path>& folder,
                        ReporterSettings settings);

}  // namespace talvero::bootwell
