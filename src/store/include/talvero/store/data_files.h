// The two write mechanisms every data file relies on, and the lock around them.
//
// `data_file_lock()` is the process-wide mutex held around every read-modify-write of a data
// file (settings, history, corrections, profile, active package, totals); readers never take
// it. `write_file_atomic` writes a temporary file beside the target ("<target>.<pid>-<n>.tmp"),
// flushes it to the disk and renames it over the target, so a reader or a crash sees the old or
// the new content, never a mix. `append_json_line` adds one compact JSON object and its line
// feed in a single write. Data files are the user's alone: files are created 0600 and folders
// 0700.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/platform/atomic_file.h"
#include "talvero/store/data_file_error.h"

namespace talvero::store {

namespace fs = std::filesystem;

std::mutex& data_file_lock();

// Counts the writes of data files by this process, raised as each write starts and as it ends:
// a reader that takes it before reading and finds it unchanged later knows that the program
// wrote nothing meanwhile, nor while it read.
std::uint64_t data_file_writes();

// Creates `dir` and its missing ancestors, each new one with mode 0700; existing folders keep
// their mode. Io error with the system's text.
Status<DataFileError> create_private_folders(const fs::path& dir);

// "<target>.<pid>-<n>.tmp", n counting every temporary name of the process.
fs::path temp_path_for(const fs::path& target);
// Renames temp over target and makes the rename durable. Io error with the system's text.
Status<DataFileError> replace_file(const fs::path& temp, const fs::path& target);

// Whole-file write of `content` (the caller holds the lock where its operation needs it).
// Creates the parent folders; on failure removes the temporary file and leaves the target as
// it was.
Status<DataFileError> write_file_atomic(const fs::path& target, std::string_view content);
// The same for a file whose reader takes at most `max_bytes`: a longer content is refused with
// the reader's own error ("File too large") before anything is written.
Status<DataFileError> write_file_atomic(const fs::path& target, std::string_view content,
                                        std::size_t max_bytes);

// Whole-file write of the pretty JSON form, followed by a line feed when `trailing_newline`,
// within the readers' bound of a configuration file (`kMaxConfigFileBytes`).
Status<DataFileError> write_json_atomic(const fs::path& target, const Json& value,
                                        bool trailing_newline);
Status<DataFileError> write_json_atomic(const fs::path& target, const SortedJson& value,
                                        bool trailing_newline);

// Appends the compact form of `value` and a line feed to `path` in one write, under
// `data_file_lock()`, and flushes it to the disk; creates the parent folders and the file when
// missing. The line is written whole or not at all (a short write, as on a full disk, is cut
// back); a path that is not a regular file is an Io error, found without waiting on it. A file
// that the line would take past its readers' bound (`kMaxLogFileBytes`) gets nothing: the
// append fails with "File too large", and the session log says so.
Status<DataFileError> append_json_line(const fs::path& path, const Json& value);
Status<DataFileError> append_json_line(const fs::path& path, const SortedJson& value);

// A line that `append_json_line_unflushed` has written: readers see it; `flush` makes it
// durable. The lock is not held meanwhile.
class UnflushedLine {
 public:
  explicit UnflushedLine(platform::UnflushedLine line) : line_(std::move(line)) {}
  Status<DataFileError> flush();

 private:
  platform::UnflushedLine line_;
};

// `append_json_line` without waiting for the disk: the caller flushes the line when the disk's
// wait holds nothing up.
Result<UnflushedLine, DataFileError> append_json_line_unflushed(const fs::path& path,
                                                                const SortedJson& value);

// What a reader takes in at most: the history and the correction log grow with every dictation,
// the settings, profile, active package, totals and markers stay small.
inline constexpr std::size_t kMaxLogFileBytes = std::size_t{512} << 20;
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// Reads a whole regular file of at most `max_bytes`, without waiting on it: anything else (a
// FIFO, a device, a folder) and a longer file are Io errors with the system's text, `not_found`
// set when nothing is there.
struct ReadFileError {
  bool not_found = false;
  DataFileError error;
};
Result<std::string, ReadFileError> read_whole_file(const fs::path& path, std::size_t max_bytes);

}  // namespace talvero::store
