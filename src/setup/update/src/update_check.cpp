#include "talvero/setup/update/update_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

Status<std::string> write_synced(const fs::path& path, std::string_view bytes) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return err(std::string(std::strerror(errno)));
  if (auto written = write_in_blocks(fd.get(), bytes); !written) {
    return err(std::string(std::strerror(written.error())));
  }
  if (::fsync(fd.get()) != 0) return err(std::string(std::strerror(errno)));
  return Unit{};
}

// The signature first, then the package through its partial file: a staged installer is always
// whole and has its signature beside it.
Status<std::string> store_package(const fs::path& installer,
                                  const platform::shell::VerifiedPackage& package) {
  std::error_code ec;
  fs::create_directories(installer.parent_path(), ec);
  if (ec) return err(ec.message());
  if (auto written = store::write_file_atomic(signature_path(installer), package.signature_file);
      !written) {
    return err(written.error().text());
  }
  const fs::path partial = partial_path(installer);
  auto written = write_synced(partial, package.bytes);
  if (written) {
    if (auto moved = store::replace_file(partial, installer); !moved) {
      written = err(moved.error().text());
    }
  }
  if (!written) fs::remove(partial, ec);
  return written;
}

}  // namespace

void check_and_stage_update(const UpdateCheckOptions& options) {
  remove_partial_files(options.ready_dir);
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
  auto package = updater->download(offer, options.size_cap);
  if (!package) {
    log(fmt::format("download failed: {}", package.error().text()));
    return;
  }
  if (auto stored = store_package(installer, *package); !stored) {
    log(fmt::format("konnte Paket nicht ablegen: {}", stored.error()));
    return;
  }
  log(fmt::format("{} liegt bereit, wird beim naechsten Start eingespielt", offer.version));
}

}  // namespace talvero::setup
