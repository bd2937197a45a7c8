/*
 * Writes and reads whole files and JSON lines with plain POSIX calls. A whole-file write goes to a
 * temporary file beside the target, is synced and then takes the target's name by rename, so a
 * reader opens either the old content or the new. An appended line goes straight to the end of its
 * file and is synced while the data-file lock is held. Whole-file reads and writes do not take
 * that lock, so a caller that reads, changes and rewrites a file has to hold it across all its
 * steps.
 */
#include "talvero/store/data_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace talvero::store {
namespace {

// Shared by all threads, so two writes of the same target at once still get different temporary
// names.
std::atomic<uint64_t> temp_file_counter{0};

// Writes all of `data`, retrying short writes and interruptions; returns errno or 0.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write only the rest is left: 4 of 10 bytes accepted leaves the last 6 for the
    // next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status<DataFileError> create_parent(const fs::path& target) {
  fs::path parent = target.parent_path();
  // A bare file name has an empty parent; it lies in the working directory and there is nothing to
  // create.
  if (parent.empty()) return Unit{};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(DataFileError::io(ec.message()));
  return Unit{};
}

// Makes a rename inside `dir` survive a power cut; a folder that cannot be synced is no error.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

template <typename J>
Status<DataFileError> append_line(const fs::path& path, const J& value) {
  // The mutex is not recursive: a caller that already holds it must not append.
  std::lock_guard lock(data_file_lock());
  if (auto r = create_parent(path); !r) return r;
  std::string line = to_compact_json(value);
  line.push_back('\n');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return err(DataFileError::from_errno(errno));
  // One write: a failure can leave at most this one half line, never glue two lines together.
  int e = write_all(fd, line);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  // The descriptor is closed on every path, but its error counts only when nothing failed before,
  // so the first cause is the one reported.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) return err(DataFileError::from_errno(e));
  return Unit{};
}

}  // namespace

std::mutex& data_file_lock() {
  static std::mutex mu;
  return mu;
}

fs::path temp_path_for(const fs::path& target) {
  uint64_t n = temp_file_counter.fetch_add(1);
  // The temporary stays in the target's folder because a rename cannot cross file systems. With
  // process 4711 and counter 0, "settings.json" gives "settings.json.4711-0.tmp".
  return fs::path(target.native() + "." + std::to_string(::getpid()) + "-" + std::to_string(n) +
                  ".tmp");
}

Status<DataFileError> replace_file(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) return err(DataFileError::from_errno(errno));
  sync_folder(target.parent_path());
  return Unit{};
}

Status<DataFileError> write_file_atomic(const fs::path& target, std::string_view content) {
  if (auto r = create_parent(target); !r) return r;
  fs::path temp = temp_path_for(target);
  auto fail = [&](int errnum) -> Status<DataFileError> {
    ::unlink(temp.c_str());
    return err(DataFileError::from_errno(errnum));
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  int e = write_all(fd, content);
  // The content has to reach the disk before the rename; otherwise a power cut could leave the
  // target's name on an empty or partial file.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) return fail(e);
  if (auto r = replace_file(temp, target); !r) {
    ::unlink(temp.c_str());
    return r;
  }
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
    // Only ENOENT counts as not found, so a file that exists but may not be opened is not mistaken
    // for a missing one.
    return err(ReadFileError{e == ENOENT, DataFileError::from_errno(e)});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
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
