/*
 * Puts the store's error type, data-file lock, size bounds and write count around the platform
 * layer's file calls. JSON values become text here, the platform call does the disk work, and its
 * SystemError comes back as an Io error. Appends hold the lock only until the line is written, so
 * the flush runs without it. Whole-file writes do not take the lock and leave that to their
 * caller.
 */
#include "talvero/store/data_files.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "talvero/platform/atomic_file.h"
#include "talvero/platform/whole_file.h"
#include "talvero/store/session_log.h"

namespace talvero::store {
namespace {

// Keeps the message and drops the code, so a decision that needs the code, such as ENOENT or
// EFBIG, has to be made before this conversion.
DataFileError io_error(const platform::SystemError& e) { return DataFileError::io(e.message); }

// What a reader answers for a file past its bound, so a refused write reads the same.
platform::SystemError too_large() { return platform::SystemError{EFBIG, system_error_text(EFBIG)}; }

// Two steps per write: 4 becomes 5 while one write runs and 6 after it. An even count does not
// prove that nothing is being written, since two overlapping writes also take 4 to 6.
std::atomic<std::uint64_t> writes{0};

// Raises the write count when a write starts and again when it has ended, whatever its outcome.
class CountedWrite {
 public:
  CountedWrite() { writes.fetch_add(1); }
  ~CountedWrite() { writes.fetch_add(1); }
  // A copy would run the destructor once more and raise the count without a write.
  CountedWrite(const CountedWrite&) = delete;
  CountedWrite& operator=(const CountedWrite&) = delete;
};

void log_refused_append(const fs::path& path, const platform::SystemError& e) {
  if (e.code != EFBIG) return;
  // Runs while append_unflushed holds the data-file lock, so the logging must not take that lock
  // in turn.
  write_log_line("app", fmt::format("line not appended: {} has reached its bound of {} bytes",
                                    path.string(), kMaxLogFileBytes));
}

template <typename J>
Result<platform::UnflushedLine, platform::SystemError> append_unflushed(const fs::path& path,
                                                                        const J& value) {
  std::lock_guard lock(data_file_lock());
  std::string line = to_compact_json(value);
  line.push_back('\n');
  // Declared after the lock and so destroyed before it: the closing step is counted before another
  // append can start.
  CountedWrite counted;
  auto written = platform::append_line_unflushed(path, line, kMaxLogFileBytes);
  if (!written) log_refused_append(path, written.error());
  return written;
}

template <typename J>
Status<DataFileError> append_line(const fs::path& path, const J& value) {
  auto written = append_unflushed(path, value);
  if (!written) return err(io_error(written.error()));
  // The lock is free again here, so a slow disk does not hold up other appends. A failed flush is
  // reported although the line is already in the file; repeating the append would add it twice.
  return UnflushedLine(std::move(*written)).flush();
}

}  // namespace

std::mutex& data_file_lock() {
  static std::mutex mu;
  return mu;
}

std::uint64_t data_file_writes() { return writes.load(); }

Status<DataFileError> create_private_folders(const fs::path& dir) {
  if (auto r = platform::create_private_folders(dir); !r) return err(io_error(r.error()));
  return Unit{};
}

fs::path temp_path_for(const fs::path& target) { return platform::temp_path_for(target); }

Status<DataFileError> replace_file(const fs::path& temp, const fs::path& target) {
  CountedWrite counted;
  if (auto r = platform::replace_file(temp, target); !r) return err(io_error(r.error()));
  return Unit{};
}

Status<DataFileError> write_file_atomic(const fs::path& target, std::string_view content) {
  CountedWrite counted;
  if (auto r = platform::write_file_atomic(target, content); !r) return err(io_error(r.error()));
  return Unit{};
}

Status<DataFileError> write_file_atomic(const fs::path& target, std::string_view content,
                                        std::size_t max_bytes) {
  // The bound itself is allowed: with 8, a content of 8 bytes is written and one of 9 is refused.
  // A refusal touches no file and leaves the write count alone.
  if (content.size() > max_bytes) return err(io_error(too_large()));
  return write_file_atomic(target, content);
}

Status<DataFileError> write_json_atomic(const fs::path& target, const Json& value,
                                        bool trailing_newline) {
  std::string content = to_pretty_json(value);
  // Added before the size check, so the line feed counts towards the bound.
  if (trailing_newline) content.push_back('\n');
  return write_file_atomic(target, content, kMaxConfigFileBytes);
}

Status<DataFileError> write_json_atomic(const fs::path& target, const SortedJson& value,
                                        bool trailing_newline) {
  std::string content = to_pretty_json(value);
  if (trailing_newline) content.push_back('\n');
  return write_file_atomic(target, content, kMaxConfigFileBytes);
}

Status<DataFileError> append_json_line(const fs::path& path, const Json& value) {
  return append_line(path, value);
}

Status<DataFileError> append_json_line(const fs::path& path, const SortedJson& value) {
  return append_line(path, value);
}

Status<DataFileError> UnflushedLine::flush() {
  if (auto r = line_.flush(); !r) return err(io_error(r.error()));
  return Unit{};
}

Result<UnflushedLine, DataFileError> append_json_line_unflushed(const fs::path& path,
                                                                const SortedJson& value) {
  // The lock is already released when this returns. The caller owes the flush; until then a power
  // cut can lose the line.
  auto written = append_unflushed(path, value);
  if (!written) return err(io_error(written.error()));
  return UnflushedLine(std::move(*written));
}

Result<std::string, ReadFileError> read_whole_file(const fs::path& path, std::size_t max_bytes) {
  auto content = platform::read_whole_file(path.string(), max_bytes);
  if (!content) {
    // Taken from the platform code, so callers can tell a missing file from one that exists but
    // cannot be read.
    return err(ReadFileError{content.error().code == ENOENT, io_error(content.error())});
  }
  return std::move(content).value();
}

}  // namespace talvero::store
