/*
 * Answers questions about paths (is this a large file, does this folder hold a package marker) and
 * makes two small changes, removing a file and appending bytes. The functions share no state and
 * can be called in any order. The two questions answer with a plain bool, so a failed lookup is
 * folded into the answer, while the two changes hand back the errno as an error code.
 */
#include "talvero/platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "talvero/common/text.h"
#include "talvero/platform/file_modes.h"

namespace talvero::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t kLargeFileBytes = 16u * 1024 * 1024;
}  // namespace

// Symbolic links are followed, so the answer is about the target. Metadata that cannot be read
// counts as large, but a missing path does not.
bool is_large_file(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return true;
  if (!fs::is_regular_file(status)) return false;
  std::uintmax_t size = fs::file_size(path, ec);
  // The file may vanish between the two lookups, which again means not large.
  if (ec) return !(ec == std::errc::no_such_file_or_directory);
  return size >= kLargeFileBytes;
}

// Needs one regular file directly in the folder whose lowercased name starts with ".talvero-" and
// contains one of the words. The words themselves are not lowercased, so pass them in lower case.
bool has_package_marker(const fs::path& folder, std::initializer_list<std::string_view> words) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
    std::string name = text::ascii_lower(text::utf8_lossy(it->path().filename().string()));
    if (name.rfind(".talvero-", 0) != 0) continue;
    for (std::string_view word : words) {
      if (name.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

Status<std::error_code> remove_file_at(const fs::path& path) {
  // unlink refuses folders, unlike std::filesystem::remove.
  if (::unlink(path.c_str()) != 0) return err(std::error_code(errno, std::generic_category()));
  return Unit{};
}

Status<std::error_code> append_to_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return err(std::error_code(errno, std::generic_category()));
  int error = 0;
  // A short write leaves the rest for the next round: 4 of 10 bytes taken leaves 6. After an
  // error, the bytes already written stay in the file.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return err(std::error_code(error, std::generic_category()));
  return Unit{};
}

}  // namespace talvero::platform
