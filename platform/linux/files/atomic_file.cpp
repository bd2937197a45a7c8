#include "talvero/platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace talvero::platform {
namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> temp_file_counter{0};

SystemError system_error(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return SystemError{static_cast<std::uint32_t>(code), strerror_r(code, buf, sizeof buf)};
}

// Writes all of `rest`, retrying short writes and interruptions; returns errno (EIO for a write
// that took nothing) or 0. `rest` is left holding what was not written.
int write_all(int fd, std::string_view& rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status<SystemError> create_parent(const fs::path& target) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return Unit{};
  return create_private_folders(parent);
}

// Makes a rename inside `dir` survive a power cut; a folder that cannot be synced is no error.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status<SystemError> create_private_folders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Unit{};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = create_private_folders(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0) {
    int e = errno;
    // Made meanwhile by someone else is fine; a file where the folder belongs is not.
    if (e != EEXIST || !fs::is_directory(dir, ec))
      return err(system_error(e == EEXIST ? ENOTDIR : e));
  }
  return Unit{};
}

fs::path temp_path_for(const fs::path& target) {
  uint64_t n = temp_file_counter.fetch_add(1);
  return fs::path(target.native() + "." + std::to_string(::getpid()) + "-" + std::to_string(n) +
                  ".tmp");
}

Status<SystemError> flush_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(system_error(errno));
  int e = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (e != 0) return err(system_error(e));
  return Unit{};
}

Status<SystemError> replace_file(const fs::path& temp, const fs::path& target) {
  if (::rename(temp.c_str(), target.c_str()) != 0) return err(system_error(errno));
  sync_folder(target.parent_path());
  return Unit{};
}

Status<SystemError> move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    sync_folder(to.parent_path());
    return Unit{};
  }
  if (errno != EINVAL && errno != ENOSYS) return err(system_error(errno));
  // A file system without the flag: a second name, which fails when taken, then the old one
  // goes.
  if (::link(from.c_str(), to.c_str()) != 0) return err(system_error(errno));
  if (::unlink(from.c_str()) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return err(system_error(e));
  }
  sync_folder(to.parent_path());
  return Unit{};
}

Status<SystemError> write_file_atomic(const fs::path& target, std::string_view content,
                                      unsigned mode) {
  if (auto r = create_parent(target); !r) return r;
  fs::path temp = temp_path_for(target);
  auto fail = [&](int errnum) -> Status<SystemError> {
    ::unlink(temp.c_str());
    return err(system_error(errnum));
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  std::string_view rest = content;
  int e = write_all(fd, rest);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) return fail(e);
  if (auto r = replace_file(temp, target); !r) {
    ::unlink(temp.c_str());
    return r;
  }
  return Unit{};
}

Status<SystemError> append_whole(int fd, std::string_view record) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return err(system_error(errno));
  std::string_view rest = record;
  const int e = write_all(fd, rest);
  if (e == 0) return Unit{};
  // A torn record would read as damage and glue the next one onto it: whatever part of it
  // landed is cut off again.
  struct stat after {};
  const auto written = static_cast<off_t>(record.size() - rest.size());
  if (written > 0 && ::fstat(fd, &after) == 0 && after.st_size == before.st_size + written) {
    (void)!::ftruncate(fd, before.st_size);
  }
  return err(system_error(e));
}

Result<int, SystemError> open_append_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO without a reader must not hold the caller; it is refused below.
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return err(system_error(errno));
  struct stat st {};
  const int e = ::fstat(fd, &st) != 0 ? errno : 0;
  if (e == 0 && S_ISREG(st.st_mode)) return fd;
  ::close(fd);
  return err(e != 0 ? system_error(e) : SystemError{EINVAL, "not a regular file"});
}

Status<SystemError> UnflushedLine::flush() {
  if (!fd_) return Unit{};
  const int e = ::fdatasync(fd_.get()) != 0 ? errno : 0;
  const int closed = ::close(fd_.release()) != 0 ? errno : 0;
  if (e != 0 || closed != 0) return err(system_error(e != 0 ? e : closed));
  return Unit{};
}

Result<UnflushedLine, SystemError> append_line_unflushed(const fs::path& path,
                                                         std::string_view line,
                                                         std::size_t max_bytes) {
  if (auto r = create_parent(path); !r) return err(std::move(r).error());
  auto opened = open_append_file(path);
  if (!opened) return err(std::move(opened).error());
  UniqueFd fd(*opened);
  std::string record;
  char last = '\n';
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return err(system_error(errno));
  if (size > 0 && ::pread(fd.get(), &last, 1, size - 1) == 1 && last != '\n') {
    record.push_back('\n');
  }
  record.append(line);
  if (static_cast<std::uint64_t>(size) > max_bytes ||
      record.size() > max_bytes - static_cast<std::size_t>(size)) {
    return err(system_error(EFBIG));
  }
  if (auto appended = append_whole(fd.get(), record); !appended) {
    return err(std::move(appended).error());
  }
  return UnflushedLine(std::move(fd));
}

Status<SystemError> append_line(const fs::path& path, std::string_view line,
                                std::size_t max_bytes) {
  auto written = append_line_unflushed(path, line, max_bytes);
  if (!written) return err(std::move(written).error());
  return written->flush();
}

}  // namespace talvero::platform
