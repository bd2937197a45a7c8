#include "talvero/engine/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "talvero/store/data_file_error.h"

namespace talvero::engine {
namespace {

// The paths of the files that exist now, for a quit that does not unwind.
struct FilesInUse {
  std::mutex mu;
  std::set<std::string> paths;
  bool quitting = false;
};
FilesInUse& files_in_use() {
  static auto* files = new FilesInUse;  // never destroyed: threads may still run at exit
  return *files;
}

}  // namespace

void remove_temp_files_in_use() {
  FilesInUse& files = files_in_use();
  std::lock_guard lock(files.mu);
  files.quitting = true;
  for (const std::string& path : files.paths) ::unlink(path.c_str());
  files.paths.clear();
}

Result<TempFile, std::string> TempFile::create(std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return err(ec.message());
  // mkostemps fills the six X with random letters and digits and creates the file with O_EXCL.
  std::string name = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return err(store::system_error_text(errno));
  FilesInUse& files = files_in_use();
  std::lock_guard lock(files.mu);
  if (files.quitting) {
    ::unlink(name.c_str());
    ::close(fd);
    return err(std::string("the program is quitting"));
  }
  files.paths.insert(name);
  return TempFile(std::filesystem::path(name), fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    FilesInUse& files = files_in_use();
    std::lock_guard lock(files.mu);
    // After the quit's removal the name may be someone else's file by now.
    if (files.paths.erase(path_.string()) > 0) ::unlink(path_.c_str());
  }
  path_.clear();
}

Status<std::string> TempFile::write_and_close(std::string_view bytes) {
  if (fd_ < 0) return err(store::system_error_text(EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(store::system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(std::exchange(fd_, -1)) != 0) return err(store::system_error_text(errno));
  return Unit{};
}

}  // namespace talvero::engine
