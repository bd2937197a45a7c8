/*
 * Reads whole regular files into memory under a byte limit and takes stamps that describe a file's
 * state. Both reading functions go through one helper that opens the file, checks its type and
 * size on the open descriptor and then reads to the end, so status and bytes belong to the same
 * file even if the path is replaced meanwhile. A stamp joins that status with a clock reading
 * taken beforehand.
 */
#include "talvero/platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "talvero/platform/file_stamp.h"

namespace talvero::platform {

namespace {

SystemError system_error(int code) {
  return SystemError{static_cast<std::uint32_t>(code), std::strerror(code)};
}

Result<std::string, SystemError> read_all(int fd, std::size_t size_hint, std::size_t max_bytes) {
  std::string data;
  data.reserve(size_hint);
  char buffer[65536];
  while (true) {
    // One byte past the limit tells a file at the limit from a longer one.
    std::size_t room = max_bytes - data.size() + 1;
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      // A signal that interrupts the call is no failure; the data read so far stays valid.
      if (errno == EINTR) continue;
      return err(system_error(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    // With a limit of 10 and 10 bytes held, room is 1: an eleventh byte ends here in EFBIG, while
    // a read of 0 bytes means success.
    if (data.size() > max_bytes) return err(system_error(EFBIG));
  }
  return data;
}

// Opens and reads `path`, with the open file's status in `st`.
Result<std::string, SystemError> read_regular_file(const std::string& path, std::size_t max_bytes,
                                                   struct stat& st) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused below anyway.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(system_error(errno));
  Result<std::string, SystemError> data = err(SystemError{});
  if (fstat(fd, &st) != 0) {
    data = err(system_error(errno));
  } else if (S_ISDIR(st.st_mode)) {
    data = err(system_error(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    data = err(SystemError{EINVAL, "not a regular file"});
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    // Refused before any memory is reserved. The file can still grow after this check, so read_all
    // counts again.
    data = err(system_error(EFBIG));
  } else {
    data = read_all(fd, static_cast<std::size_t>(st.st_size), max_bytes);
  }
  close(fd);
  return data;
}

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp_of(const struct stat& st, const timespec& now) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   nanoseconds(st.st_mtim),
                   nanoseconds(st.st_ctim),
                   nanoseconds(now)};
}

}  // namespace

Result<std::string, SystemError> read_whole_file(const std::string& path, std::size_t max_bytes) {
  struct stat st {};
  return read_regular_file(path, max_bytes, st);
}

Result<StampedFile, SystemError> read_whole_file_stamped(const std::string& path,
                                                         std::size_t max_bytes) {
  // The clock is read before the file is opened, so the stamp's time comes from before its status
  // and contents were taken.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  auto bytes = read_regular_file(path, max_bytes, st);
  if (!bytes) return err(std::move(bytes).error());
  return StampedFile{std::move(bytes).value(), stamp_of(st, now)};
}

Result<FileStamp, SystemError> stamp_file(const std::string& path) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return err(system_error(errno));
  return stamp_of(st, now);
}

}  // namespace talvero::platform
