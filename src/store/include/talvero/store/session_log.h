// The session log: <data_root>/logs/talvero-YYYY-MM-DD.log, one line per entry
// "YYYY-MM-DDTHH:MM:SSZ [tag] message". Until the setup sequence opens the file, nothing is
// written. Any thread may log; whole lines never interleave.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/clock.h"

namespace talvero::store {

// Appends one line, its message bounded by `bound_log_message`; never fails (write errors are
// dropped).
void write_log_line(std::string_view tag, std::string_view message);

// The most bytes of one message in the log; a longer one is cut, so that no caller can fill
// the disk with one line.
inline constexpr std::size_t kMaxLogMessageBytes = 16 * 1024;
// The message when it fits, else its first bytes (never half a UTF-8 sequence) followed by
// " [... N bytes cut]".
std::string bound_log_message(std::string_view message);
// The same for a message of which only `kept`, its beginning, is at hand and `dropped` more
// bytes followed; `kept` longer than the bound is cut too.
std::string bound_log_message(std::string_view kept, std::size_t dropped);

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ, whole seconds (before 1970 counts as 0).
std::string utc_timestamp();
std::string utc_timestamp(Clock& clock);

// Every CR and every LF becomes one blank.
std::string to_single_line(std::string_view text);

// "+{}ms {}" under the tag "startup", counted from the first mark of the process.
void log_startup_mark(std::string_view message);

// The open log's path, or nothing when no log is open.
std::optional<std::filesystem::path> session_log_path();

struct SessionLogOptions {
  // Point standard error and standard output (fds 2 and 1) at the log, so what any part or
  // child process prints there lands in the same file.
  bool redirect_standard_streams = true;
  // The clock for the file's date and the lines' times; null means the system clock. It must
  // outlive the open log.
  Clock* clock = nullptr;
};

// Opens the log as the setup sequence does: creates <data_root>/logs, opens the file of the
// clock's UTC date for appending, fills the path slot and then the file slot (closing an older
// file), redirects the standard streams and logs "session started; log={}" under
// "diagnostics". On failure prints "[diagnostics] log directory failed: {}" or
// "[diagnostics] log file open failed: {}" to standard error and returns nothing; the slots stay
// as they were.
std::optional<std::filesystem::path> open_session_log(const SessionLogOptions& options = {});

// Empties both slots and closes the file. The program keeps its log until it ends; tests use
// this to start from no log.
void close_session_log();

// Routes `talvero::report_panic` into the log: one line "panicked at thread '{}': {}" under the
// tag "panic", then the standard text on standard error (which is the log too once it is open).
void install_panic_log_hook();

// Start-up marks counted from the first `mark` of one instance; `log_startup_mark` uses one
// process-wide instance on the system clock.
class StartupMarks {
 public:
  explicit StartupMarks(Clock& clock) : clock_(clock) {}
  void mark(std::string_view message);

 private:
  Clock& clock_;
  std::mutex mu_;
  std::optional<MonoTime> first_;
};

}  // namespace talvero::store
