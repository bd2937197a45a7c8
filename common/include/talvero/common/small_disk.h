// For tests only: a tmpfs `kib` KiB small over a folder, so that a test can run a disk full. The
// mount is made in a mount namespace of the process's own, entered once, so no mount outlives the
// test's process; processes it starts after the mount see the small disk. Without the right to
// mount, `mounted()` is false and `why()` says what failed. Unmounted (lazily) when it goes.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace talvero::testutil {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::uint64_t kib) : folder_(folder) {
    std::filesystem::create_directories(folder);
    why_ = private_mounts_failure();
    if (!why_.empty()) return;
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    mounted_ =
        ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  // Empty once the process has a mount namespace of its own; else why it could not get one.
  static const std::string& private_mounts_failure() {
    static const std::string failure = [] {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string(std::strerror(errno));
      }
      return std::string();
    }();
    return failure;
  }

  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace talvero::testutil
