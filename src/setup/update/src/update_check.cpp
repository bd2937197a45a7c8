#include "talvero/setup/update/update_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "talvero/platform/unique_fd.h"
#include "talvero/store/data_files.h"
#include "talvero/store/session_log.h"

namespace talvero::setup {

namespace {

void log(const std::string& message) { store::write_log_line("update", message); }

// Partial downloads of earlier runs: never installers, only space.
void remove_partial_files(const fs::path& ready_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(ready_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".teil") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Written-back in steps of this size while the download goes on, so that the fsync at its end
// waits for little and the package never piles up as dirty pages.
constexpr std::uint64_t kWritebackStep = 8u << 20;

std::string errno_text(int code) { return std::strerror(code); }

// The package's partial file: written as the download arrives, never taken for an installer.
class PartialFile {
 public:
  explicit PartialFile(fs::path path)
      : path_(std::move(path)),
        fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
  ~PartialFile() {
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

  bool is_open() const { return static_cast<bool>(fd_); }
  Status<std::string> append(std::string_view block) {
    if (auto written = write_in_blocks(fd_.get(), block); !written) {
      return err(errno_text(written.error()));
    }
    written_ += block.size();
    if (written_ - started_ >= kWritebackStep) {
      ::sync_file_range(fd_.get(), static_cast<off_t>(started_),
                        static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return Unit{};
  }
  // Once the file is on disk, renames it to `target`.
  Status<std::string> sync_and_rename(const fs::path& target) {
    if (::fsync(fd_.get()) != 0) return err(errno_text(errno));
    fd_.reset();
    if (auto moved = store::replace_file(path_, target); !moved) return err(moved.error().text());
    kept_ = true;
    return Unit{};
  }

 private:
  fs::path path_;
  platform::UniqueFd fd_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // written back from here on
  bool kept_ = false;
};

// Downloads the offer into the installer's partial file and, once it verified and is on disk,
// stores the signature beside the installer and renames the partial file into place: a staged
// installer is always whole and has its signature beside it.
void download_and_store(platform::shell::Updater& updater,
                        const platform::shell::UpdateOffer& offer, const fs::path& installer,
                        std::uint64_t size_cap) {
  auto not_stored = [](const std::string& why) {
    log(fmt::format("konnte Paket nicht ablegen: {}", why));
  };
  std::error_code ec;
  fs::create_directories(installer.parent_path(), ec);
  if (ec) return not_stored(ec.message());
  PartialFile partial(partial_path(installer));
  if (!partial.is_open()) return not_stored(errno_text(errno));

  std::optional<std::string> write_error;
  auto package = updater.download(
      offer,
      [&](std::string_view block) {
        auto appended = partial.append(block);
        if (!appended) write_error = appended.error();
        return appended;
      },
      size_cap);
  if (write_error) return not_stored(*write_error);
  if (!package) {
    log(fmt::format("download failed: {}", package.error().text()));
    return;
  }
  if (auto written = store::write_file_atomic(signature_path(installer), package->signature_file);
      !written) {
    return not_stored(written.error().text());
  }
  if (auto stored = partial.sync_and_rename(installer); !stored) return not_stored(stored.error());
  log(fmt::format("{} liegt bereit, wird beim naechsten Start eingespielt", offer.version));
}

}  // namespace

void check_and_stage_update(const UpdateCheckOptions& options) {
  remove_partial_files(options.ready_dir);
  const char* endpoint = std::getenv("TALVERO_UPDATE_ENDPOINT");
  if (!options.build_names_update_host && (endpoint == nullptr || *endpoint == '\0')) {
    log("no update check: this build names no update host");
    return;
  }
  auto updater = options.build_updater(options.check_timeout);
  if (!updater) {
    log(fmt::format("updater unavailable: {}", updater.error().text()));
    return;
  }
  auto checked = updater->check();
  if (!checked) {
    log(fmt::format("check failed: {}", checked.error().text()));
    return;
  }
  if (!*checked) {
    log("up to date");
    return;
  }
  platform::shell::UpdateOffer offer = **checked;
  const fs::path installer = options.ready_dir / staged_installer_name(offer.version);
  if (staged_installer_version(installer) != offer.version) {
    log(fmt::format("check failed: no usable version {}", offer.version));
    return;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(installer, ec))) {
    if (verify_staged_installer(installer, options.key, options.size_cap)) {
      log(fmt::format("{} liegt schon bereit", offer.version));
      return;
    }
    fs::remove(installer, ec);
    fs::remove(signature_path(installer), ec);
  }

  offer.timeout = options.download_timeout;
  log(fmt::format("downloading {}", offer.version));
  download_and_store(*updater, offer, installer, options.size_cap);
}

}  // namespace talvero::setup
