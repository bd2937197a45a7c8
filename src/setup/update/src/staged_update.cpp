#include "talvero/setup/update/staged_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "talvero/common/text.h"
#include "talvero/common/version.h"
#include "talvero/platform/unique_fd.h"
#include "talvero/store/data_files.h"
#include "talvero/store/session_log.h"

namespace talvero::setup {

namespace {

void log(const std::string& message) { store::write_log_line("update", message); }

std::optional<std::string> read_marker(const fs::path& marker) {
  auto content = store::read_whole_file(marker, store::kMaxConfigFileBytes);
  if (!content) return std::nullopt;
  return std::string(text::trim(*content));
}

void remove_staged(const fs::path& installer) {
  std::error_code ec;
  fs::remove(installer, ec);
  fs::remove(signature_path(installer), ec);
}

std::string errno_text(int code) { return fmt::format("{} ({})", code, std::strerror(code)); }

struct Candidate {
  fs::path path;
  std::string version;
  fs::path copy;  // the verified bytes, in a private folder
};

// An empty file named `name` in a fresh 0700 folder below `parent`, open for writing.
struct PrivateCopy {
  fs::path path;
  platform::UniqueFd fd;
};
Result<PrivateCopy, std::string> open_private_copy(const fs::path& parent, const fs::path& name) {
  std::string folder = (parent / "talvero-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return err(errno_text(errno));
  PrivateCopy copy{fs::path(folder) / name, {}};
  copy.fd.reset(
      ::open(copy.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.fd) {
    int code = errno;
    std::error_code ec;
    fs::remove_all(folder, ec);
    return err(errno_text(code));
  }
  return copy;
}

// The first newer installer in listing order that was not attempted yet and verifies, copied
// into a private folder as it is verified: what runs is what was verified, whatever happens to
// the staged file meanwhile. Older installers are deleted, and so are newer ones that do not
// verify.
std::optional<Candidate> choose_installer(const StagedUpdateOptions& options) {
  // The listing first: entries deleted on the way must not disturb it.
  std::vector<fs::path> listing;
  std::error_code ec;
  fs::directory_iterator it(options.ready_dir, ec);
  if (ec) return std::nullopt;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) listing.push_back(it->path());
  std::optional<std::string> marker;
  bool marker_read = false;
  for (const fs::path& path : listing) {
    if (!is_installer_file_name(path.filename().string())) continue;
    auto version = staged_installer_version(path);
    if (!version) continue;
    if (!is_newer_version(*version, options.running_version)) {
      remove_staged(path);
      continue;
    }
    if (!marker_read) {
      marker = read_marker(options.marker);
      marker_read = true;
    }
    if (marker == *version) {
      log(fmt::format("{} liess sich schon einmal nicht einspielen — uebersprungen", *version));
      continue;
    }
    auto copy = open_private_copy(options.copy_parent, path.filename());
    if (!copy) {
      log(fmt::format("install failed: Kopie meldete {}", copy.error()));
      return std::nullopt;
    }
    auto verified = verify_staged_installer(path, options.key, options.size_cap, copy->fd.get());
    copy->fd.reset();
    if (verified) return Candidate{path, *version, copy->path};
    fs::remove_all(copy->path.parent_path(), ec);
    if (verified.error().kind == StagedCheckError::Kind::kCopy) {
      log(fmt::format("install failed: Kopie meldete {}", verified.error().text()));
      return std::nullopt;
    }
    log(fmt::format("{} verworfen: {}", path.filename().string(), verified.error().cause));
    log(verified.error().text());
    remove_staged(path);
  }
  return std::nullopt;
}

// Notes the attempt; returns what to put back when the start fails (nothing: remove it).
std::optional<std::string> note_attempt(const fs::path& marker, const std::string& version) {
  auto previous = store::read_whole_file(marker, store::kMaxConfigFileBytes);
  if (auto written = store::write_file_atomic(marker, version); !written) {
    log(fmt::format("Versuch nicht vermerkt: {}", written.error().text()));
  }
  if (previous) return std::move(previous).value();
  return std::nullopt;
}

void restore_marker(const fs::path& marker, const std::optional<std::string>& previous) {
  if (previous) {
    (void)store::write_file_atomic(marker, *previous);
  } else {
    std::error_code ec;
    fs::remove(marker, ec);
  }
}

platform::Command installer_command(const StagedUpdateOptions& options, const fs::path& copy) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {copy.string(), "/S", "/R", "/UPDATE"};
  if (!options.own_args.empty()) {
    command.args.push_back("/ARGS");
    command.args.insert(command.args.end(), options.own_args.begin(), options.own_args.end());
  }
  command.env_add = options.env_add;
  command.env_add.emplace_back("TALVERO_INSTALL_DIR", options.install_dir.string());
  // The installer removes its private copy once it has unpacked it.
  command.env_add.emplace_back("TALVERO_UPDATE_COPY", copy.string());
  command.std_in = platform::Stdio::kNull;
  command.std_out = platform::Stdio::kNull;
  command.std_err = platform::Stdio::kNull;
  return command;
}

}  // namespace

void install_staged_update(const StagedUpdateOptions& options) {
  std::optional<Candidate> chosen = choose_installer(options);
  if (!chosen) return;

  std::optional<std::string> previous = note_attempt(options.marker, chosen->version);
  log(fmt::format("installing {}", chosen->version));

  auto started = options.spawner->spawn_detached(installer_command(options, chosen->copy));
  if (!started) {
    std::error_code ec;
    fs::remove_all(chosen->copy.parent_path(), ec);
    restore_marker(options.marker, previous);
    log(fmt::format("install failed: exec meldete {}", errno_text(started.error().code)));
    return;
  }
  options.end_process();
}

void end_process_for_installer() {
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace talvero::setup
