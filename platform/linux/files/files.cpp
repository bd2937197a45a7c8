/*
 * Measures folder trees and answers simple questions about paths, and also removes files and
 * appends to them. Sizes come from a recursive walk over open folder descriptors, started by
 * `tree_size`; the other functions work on one path or one folder level. Nothing is shared between
 * calls. The size and the yes/no answers absorb lookup errors, whereas removing and appending
 * return the errno.
 */
#include "talvero/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
// Bounds the recursion, and with it the descriptors held open, since each level keeps its folder
// open while its subfolders are walked. Folders below this depth add nothing to the total.
constexpr int kDeepestTree = 256;

// Takes `fd`. Names are looked up relative to their folder, and the kernel's entry type saves a
// stat for every folder, which is what makes a venv of 20,000 files quick to measure.
std::uint64_t folder_size(int fd, int depth) {
  // From here the stream owns `fd`, and closedir closes it; only when fdopendir fails must it be
  // closed by hand. The lookups below may still use `fd` while the stream is open.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Some file systems give no entry type, so it is worked out from the mode. DT_LNK here
      // stands for whatever is neither folder nor regular file, none of which is counted.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR && depth < kDeepestTree) {
      // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since it was
      // listed, so the walk does not leave the tree or circle through links.
      int sub = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += folder_size(sub, depth + 1);
    } else if (type == DT_REG) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        // Adds the length, not the disk blocks: a sparse file counts in full, and a file with two
        // hard links in the tree counts twice.
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  ::closedir(dir);
  return total;
}

}  // namespace

// A folder that cannot be opened gives 0, the same as an empty one. Unlike the links inside the
// tree, `folder` itself may be a link to a folder.
std::uint64_t tree_size(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : folder_size(fd, 0);
}

bool is_large_file(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  // Tested before `ec`, because a missing path may set `ec` too and would otherwise count as
  // large.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return true;
  if (!fs::is_regular_file(status)) return false;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return !(ec == std::errc::no_such_file_or_directory);
  return size >= kLargeFileBytes;
}

bool has_package_marker(const fs::path& folder, std::initializer_list<std::string_view> words) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a link to a marker file does not count.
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
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing can report a late write error; it is returned only if no earlier one was seen, so the
  // first cause is kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return err(std::error_code(error, std::generic_category()));
  return Unit{};
}

}  // namespace talvero::platform
