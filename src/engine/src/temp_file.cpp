#include "talvero/engine/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "talvero/platform/unique_fd.h"
#include "talvero/store/data_file_error.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kFilePrefix = "talvero-";

// A folder of this process's own, locked by `lock` (its open descriptor) while the process runs.
struct OwnFolder {
  std::string tmpdir;  // the TMPDIR it was claimed in
  fs::path path;
  UniqueFd lock;
};

// The paths of the files that exist now and the folders they are in, for a quit that does not
// unwind.
struct FilesInUse {
  std::mutex mu;
  std::set<std::string> paths;
  std::vector<OwnFolder> folders;
  pid_t owner = 0;  // a forked child holds its parent's folders, not its own
  bool quitting = false;
};
FilesInUse& files_in_use() {
  static auto* files = new FilesInUse;  // never destroyed: threads may still run at exit
  return *files;
}

std::string errno_text() { return store::system_error_text(errno); }

bool lock_folder(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The names in the folder that start with `prefix`; the order does not matter to any caller.
std::vector<std::string> names_in(int folder_fd, std::string_view prefix) {
  std::vector<std::string> names;
  const int listing = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return names;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the program's files from an ended process's folder and then the folder, which stays
// when anything else is in it. The number of files removed.
std::size_t remove_ended_folder(int root_fd, const std::string& name, int folder_fd) {
  std::size_t removed = 0;
  for (const std::string& file : names_in(folder_fd, kFilePrefix)) {
    struct stat st {};
    if (::fstatat(folder_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (::unlinkat(folder_fd, file.c_str(), 0) == 0) ++removed;
  }
  ::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR);
  return removed;
}

// The folders whose lock can be taken belong to no running process. The caller holds the
// private folder's lock, so no folder is seen between its creation and its lock.
std::size_t remove_ended_folders(int root_fd, const std::string& own_name) {
  std::size_t removed = 0;
  for (const std::string& name : names_in(root_fd, kRunPrefix)) {
    if (name == own_name) continue;
    UniqueFd folder(
        ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || !lock_folder(folder.get(), LOCK_EX | LOCK_NB)) continue;
    removed += remove_ended_folder(root_fd, name, folder.get());
  }
  return removed;
}

// The user's private folder in `tmpdir`, made when missing and checked to be a folder of ours
// (a link or another user's folder is refused) with no access for others.
Result<UniqueFd, std::string> open_private_folder(const fs::path& root) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_text());
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return err(fmt::format("{} is not a folder of its own", root.string()));
    }
    return err(errno_text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(errno_text());
  if (st.st_uid != ::geteuid()) {
    return err(fmt::format("{} belongs to another user", root.string()));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return err(errno_text());
  return fd;
}

fs::path private_folder_in(const fs::path& tmpdir) {
  return tmpdir / fmt::format("talvero-{}", ::geteuid());
}

// The private folder, locked: held while a process makes and locks its folder and removes the
// ended ones, and by the last one to quit while it removes the empty private folder. A folder
// removed between its opening and its lock is made anew.
Result<UniqueFd, std::string> locked_private_folder(const fs::path& root) {
  for (int attempt = 0;; ++attempt) {
    auto fd = open_private_folder(root);
    if (!fd && attempt < 3) continue;  // removed between its making and its opening, say
    if (!fd) return err(std::move(fd).error());
    if (!lock_folder(fd->get(), LOCK_EX)) return err(errno_text());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return err(errno_text());
    if (st.st_nlink > 0 || attempt >= 3) return fd;
  }
}

Result<TempFolderClaim, std::string> claim_new_folder(FilesInUse& files,
                                                      const std::string& tmpdir) {
  const fs::path root = private_folder_in(tmpdir);
  auto root_fd = locked_private_folder(root);
  if (!root_fd) return err(std::move(root_fd).error());
  std::string made = (root / (std::string(kRunPrefix) + "XXXXXX")).string();
  if (::mkdtemp(made.data()) == nullptr) return err(errno_text());
  UniqueFd lock(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock || !lock_folder(lock.get(), LOCK_EX | LOCK_NB)) {
    const std::string text = errno_text();
    ::rmdir(made.c_str());
    return err(text);
  }
  TempFolderClaim claim{made,
                        remove_ended_folders(root_fd->get(), fs::path(made).filename().string())};
  files.folders.push_back({tmpdir, made, std::move(lock)});
  return claim;
}

// This process's folder for the current TMPDIR, claimed on first use. The caller holds `mu`.
Result<TempFolderClaim, std::string> claim_locked(FilesInUse& files) {
  if (files.owner != ::getpid()) {
    files.folders.clear();  // the parent's: closing these copies keeps its locks
    files.owner = ::getpid();
  }
  std::error_code ec;
  const fs::path tmpdir = fs::temp_directory_path(ec);
  if (ec) return err(ec.message());
  for (const OwnFolder& folder : files.folders) {
    if (folder.tmpdir == tmpdir.string()) return TempFolderClaim{folder.path, 0};
  }
  return claim_new_folder(files, tmpdir.string());
}

}  // namespace

Result<TempFolderClaim, std::string> claim_temp_folder() {
  FilesInUse& files = files_in_use();
  std::lock_guard lock(files.mu);
  return claim_locked(files);
}

void remove_temp_files_in_use() {
  FilesInUse& files = files_in_use();
  std::lock_guard lock(files.mu);
  files.quitting = true;
  for (const std::string& path : files.paths) ::unlink(path.c_str());
  files.paths.clear();
  if (files.owner != ::getpid()) return;
  for (const OwnFolder& folder : files.folders) {
    ::rmdir(folder.path.c_str());
    // The private folder goes too when this was the last process in it; one that is claiming
    // a folder there now holds its lock, and one that waits for it makes the folder anew.
    const fs::path root = folder.path.parent_path();
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_fd && lock_folder(root_fd.get(), LOCK_EX | LOCK_NB)) ::rmdir(root.c_str());
  }
}

Result<TempFile, std::string> TempFile::create(std::string_view prefix, std::string_view suffix) {
  FilesInUse& files = files_in_use();
  std::lock_guard lock(files.mu);
  if (files.quitting) return err(std::string("the program is quitting"));
  for (int attempt = 0;; ++attempt) {
    auto folder = claim_locked(files);
    if (!folder) return err(std::move(folder).error());
    // mkostemps fills the six X with random letters and digits and creates the file with O_EXCL.
    std::string name =
        (folder->folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd >= 0) {
      files.paths.insert(name);
      return TempFile(fs::path(name), fd);
    }
    // Someone removed the folder (a cleaner of old files in /tmp): claim a new one, once.
    if (errno != ENOENT || attempt > 0) return err(errno_text());
    std::erase_if(files.folders, [&](const OwnFolder& f) { return f.path == folder->folder; });
  }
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
