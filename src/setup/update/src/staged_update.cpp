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
  auto content = store::read_whole_file(marker);
  if (!content) return std::nullopt;
  return std::string(text::trim(*content));
}

void remove_staged(const fs::path& installer) {
  std::error_code ec;
  fs::remove(installer, ec);
  fs::remove(signature_path(installer), ec);
}

struct Candidate {
  fs::path path;
  std::string version;
  std::string bytes;  // verified
};

// The first newer installer in listing order that was not attempted yet and verifies. Older
// ones are deleted, and so are newer ones whose signature fails.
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
    auto bytes = read_verified_installer(path, options.key, options.size_cap);
    if (!bytes) {
      log(fmt::format("{} verworfen: Signatur ungültig", path.filename().string()));
      log(fmt::format("{}: {}", path.filename().string(), bytes.error()));
      remove_staged(path);
      continue;
    }
    return Candidate{path, *version, std::move(bytes).value()};
  }
  return std::nullopt;
}

std::string errno_text(int code) { return fmt::format("{} ({})", code, std::strerror(code)); }

// A copy of the verified bytes in a fresh 0700 folder: what runs is what was verified, whatever
// happens to the staged file meanwhile.
Result<fs::path, std::string> write_private_copy(const StagedUpdateOptions& options,
                                                 const Candidate& candidate) {
  std::string folder = (options.copy_parent / "talvero-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return err(errno_text(errno));
  fs::path copy = fs::path(folder) / candidate.path.filename();
  platform::UniqueFd fd(
      ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return err(errno_text(errno));
  std::size_t done = 0;
  while (done < candidate.bytes.size()) {
    ssize_t n = ::write(fd.get(), candidate.bytes.data() + done, candidate.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      std::error_code ec;
      fs::remove_all(folder, ec);
      return err(errno_text(code));
    }
    done += static_cast<std::size_t>(n);
  }
  return copy;
}

// Notes the attempt; returns what to put back when the start fails (nothing: remove it).
std::optional<std::string> note_attempt(const fs::path& marker, const std::string& version) {
  auto previous = store::read_whole_file(marker);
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

  auto copy = write_private_copy(options, *chosen);
  if (!copy) {
    restore_marker(options.marker, previous);
    log(fmt::format("install failed: Kopie meldete {}", copy.error()));
    return;
  }
  auto started = options.spawner->spawn_detached(installer_command(options, *copy));
  if (!started) {
    std::error_code ec;
    fs::remove_all(copy->parent_path(), ec);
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
