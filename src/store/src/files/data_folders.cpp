/*
 * Tightens the modes of the data folders and clears away temporary files whose writers have died.
 * The cleanup takes the writer's process id from the file name, so the pattern it parses has to
 * stay in step with the names temp_path_for gives out. A failure at one folder or file does not
 * keep the next folder from being handled.
 */
#include "talvero/store/data_folders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "talvero/platform/file_modes.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"

namespace talvero::store {
namespace {

// The writer's process id in "<name>.<pid>-<n>.tmp" or "<name>.<pid>.tmp".
std::optional<pid_t> temp_file_writer(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // "settings.json.4711-3.tmp" has lost ".tmp" by now and loses "-3" here, which leaves 4711 after
  // the last dot. A name without a counter passes unchanged.
  if (auto dash = name.rfind('-');
      dash != std::string_view::npos && digits(name.substr(dash + 1))) {
    name = name.substr(0, dash);
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || !digits(name.substr(dot + 1))) {
    return std::nullopt;
  }
  std::string_view pid_text = name.substr(dot + 1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Digits too large for pid_t are an error, not a wrapped id. Zero is refused because kill would
  // take it as the caller's own process group.
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// Signal 0 only checks and sends nothing. EPERM means the process exists under another user, so
// ESRCH alone counts as gone; a reused id merely keeps the file.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::vector<std::string> make_data_folders_private() {
  std::vector<std::string> failures;
  for (const fs::path& folder : {data_root(), local_root()}) {
    if (auto made = create_private_folders(folder); !made) {
      failures.push_back(folder.string() + ": " + made.error().message);
      continue;
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // a symbolic link: the user's own arrangement
    struct stat st {};
    // Check and change go through the same descriptor, so both concern the same folder even if the
    // path is swapped in between. A folder without bits beyond the private mode is left alone,
    // even when it is stricter.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777 & ~platform::kPrivateFolderMode) != 0 &&
        ::fchmod(fd, platform::kPrivateFolderMode) != 0) {
      failures.push_back(folder.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
  }
  return failures;
}

std::vector<fs::path> remove_leftover_temp_files(const std::vector<fs::path>& folders) {
  std::vector<fs::path> removed;
  const pid_t self = ::getpid();
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      auto writer = temp_file_writer(it->path().filename().native());
      // This process's own temporaries may belong to a write still running in another thread.
      if (!writer || *writer == self || !process_gone(*writer)) continue;
      struct stat st {};
      // lstat looks at a symbolic link itself, so links fail the regular-file test and stay.
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_uid != ::geteuid()) {
        continue;
      }
      if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
    }
  }
  return removed;
}

std::vector<fs::path> temp_file_folders() {
  fs::path root = data_root();
  std::vector<fs::path> folders = {root, root / "config", logs_dir()};
  // With one shared root the folder is already in the list.
  if (fs::path local = local_root(); local != root) {
    folders.push_back(local);
    folders.push_back(report_dir());
  }
  return folders;
}

}  // namespace talvero::store
