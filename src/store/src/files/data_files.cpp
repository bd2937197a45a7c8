#include "talvero/store/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "talvero/platform/atomic_file.h"

namespace talvero::store {
namespace {

DataFileError io_error(const platform::SystemError& e) { return DataFileError::io(e.message); }

template <typename J>
Status<DataFileError> append_line(const fs::path& path, const J& value) {
  std::lock_guard lock(data_file_lock());
  std::string line = to_compact_json(value);
  line.push_back('\n');
  // A last line without its line feed (a cut write, an edit by hand) gets one first, so that the
  // new record is never glued onto it.
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
      line.insert(line.begin(), '\n');
    }
    ::close(fd);
  }
  // One write: a failure can leave at most this one half line, never glue two lines together.
  if (auto r = platform::append_file(path, line); !r) return err(io_error(r.error()));
  return Unit{};
}

}  // namespace

std::mutex& data_file_lock() {
  static std::mutex mu;
  return mu;
}

Status<DataFileError> create_private_folders(const fs::path& dir) {
  if (auto r = platform::create_private_folders(dir); !r) return err(io_error(r.error()));
  return Unit{};
}

fs::path temp_path_for(const fs::path& target) { return platform::temp_path_for(target); }

Status<DataFileError> replace_file(const fs::path& temp, const fs::path& target) {
  if (auto r = platform::replace_file(temp, target); !r) return err(io_error(r.error()));
  return Unit{};
}

Status<DataFileError> write_file_atomic(const fs::path& target, std::string_view content) {
  if (auto r = platform::write_file_atomic(target, content); !r) return err(io_error(r.error()));
  return Unit{};
}

Status<DataFileError> write_json_atomic(const fs::path& target, const Json& value,
                                        bool trailing_newline) {
  std::string content = to_pretty_json(value);
  if (trailing_newline) content.push_back('\n');
  return write_file_atomic(target, content);
}

Status<DataFileError> write_json_atomic(const fs::path& target, const SortedJson& value,
                                        bool trailing_newline) {
  std::string content = to_pretty_json(value);
  if (trailing_newline) content.push_back('\n');
  return write_file_atomic(target, content);
}

Status<DataFileError> append_json_line(const fs::path& path, const Json& value) {
  return append_line(path, value);
}

Status<DataFileError> append_json_line(const fs::path& path, const SortedJson& value) {
  return append_line(path, value);
}

Result<std::string, ReadFileError> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return err(ReadFileError{e == ENOENT, DataFileError::from_errno(e)});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(ReadFileError{false, DataFileError::from_errno(e)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace talvero::store
