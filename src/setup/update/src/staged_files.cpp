/*
 * Names the files of a staged update and checks an installer against its minisign signature. The
 * check takes the version from the file name, reads the small signature file whole, then streams
 * the installer through the verifier and, if asked, into a copy, so that the copied bytes are the
 * very bytes that were checked. Both files go through the same open and read helpers, which bound
 * their size and turn failures into a StagedCheckError. The verdict falls only at the end of the
 * stream, so a copy must not be used before success is returned.
 */
#include "talvero/setup/update/staged_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "talvero/common/version.h"
#include "talvero/platform/shell/updater.h"
#include "talvero/platform/unique_fd.h"

namespace talvero::setup {

namespace {

constexpr std::uint64_t kSignatureSizeCap = 4096;
// 1 << 20 is 1,048,576 bytes: the size of the installer's read buffer and the most that one write
// call is given.
constexpr std::size_t kBlockBytes = 1 << 20;

// The causes a discarded installer's log line names.
constexpr std::string_view kBadSignature = "Signatur ungültig";

Err<StagedCheckError> installer_error(const fs::path& path, std::string_view what,
                                      std::string cause) {
  return err(StagedCheckError{StagedCheckError::Kind::kInstaller,
                              fmt::format("{}: {}", path.filename().string(), what),
                              std::move(cause)});
}

// What is wrong with a file of the pair, in words: `signature` says which one.
std::string file_cause(bool signature, std::string_view what) {
  return signature ? fmt::format("Signatur {}", what) : std::string(what);
}

// A file opened without following a link, once it is a regular file of at most `cap` bytes.
Result<platform::UniqueFd, StagedCheckError> open_regular_file(const fs::path& path,
                                                               std::uint64_t cap, bool signature) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a pipe
  // that has no writer; such a pipe then fails the file type test below.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Saved at once, because building the strings below may change errno.
    const int code = errno;
    std::string cause = code == ENOENT  ? file_cause(signature, "fehlt")
                        : code == ELOOP ? file_cause(signature, "ist eine Verknüpfung")
                                        : file_cause(signature, "nicht lesbar");
    return installer_error(path, std::strerror(code), std::move(cause));
  }
  struct stat st {};
  // Asks the descriptor, not the path, so type and size belong to the file that will be read even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return installer_error(path, std::strerror(errno), file_cause(signature, "nicht lesbar"));
  }
  if (!S_ISREG(st.st_mode)) {
    return installer_error(path, "no regular file", file_cause(signature, "keine Datei"));
  }
  // A file of exactly `cap` bytes passes: with 4096, a signature of 4096 bytes is accepted and one
  // of 4097 is not.
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    return installer_error(path, fmt::format("larger than {} bytes", cap),
                           file_cause(signature, fmt::format("größer als {} Bytes", cap)));
  }
  return fd;
}

// Reads `fd` to its end in blocks of `buffer`'s size, handing each to `take`; fails beyond
// `cap` bytes (a file that grew since it was opened).
template <typename Take>
Status<StagedCheckError> read_blocks(const fs::path& path, bool signature, int fd,
                                     std::uint64_t cap, std::string& buffer, Take take) {
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return installer_error(path, std::strerror(errno), file_cause(signature, "nicht lesbar"));
    }
    if (n == 0) return Unit{};
    total += static_cast<std::uint64_t>(n);
    // Tested before `take` runs, so the block that crosses the cap is not handed on; earlier
    // blocks already were.
    if (total > cap) {
      return installer_error(path, fmt::format("larger than {} bytes", cap),
                             file_cause(signature, fmt::format("größer als {} Bytes", cap)));
    }
    // The callback's error is returned unchanged, which keeps a kCopy failure distinct from a
    // fault of the file being read.
    if (auto taken = take(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !taken) {
      return taken;
    }
  }
}

}  // namespace

std::optional<std::string> staged_installer_version(const fs::path& path) {
  // stem() drops one extension only: "Talvero-0.1.94.exe.teil" leaves "0.1.94.exe" after the dash,
  // which is no dotted number, so a partial file yields no version.
  std::string stem = path.filename().stem().string();
  std::string_view version = stem;
  if (auto dash = version.rfind('-'); dash != std::string_view::npos) {
    version.remove_prefix(dash + 1);
  }
  if (!is_dotted_number(version)) return std::nullopt;
  return std::string(version);
}

bool is_installer_file_name(std::string_view name) { return name.ends_with(".exe"); }

std::string staged_installer_name(std::string_view version) {
  return fmt::format("Talvero-{}.exe", version);
}

fs::path signature_path(const fs::path& installer) {
  // Appended to the full name instead of replacing the extension: "Talvero-0.1.94.exe" gives
  // "Talvero-0.1.94.exe.minisig".
  return fs::path(installer.string() + ".minisig");
}

fs::path partial_path(const fs::path& installer) { return fs::path(installer.string() + ".teil"); }

Status<int> write_in_blocks(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kBlockBytes));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno);
    // A write may accept fewer bytes than offered; the loop goes on with the rest. After an error,
    // the bytes written so far stay in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

// A negative `copy` means check only. Otherwise the installer's blocks are also written to that
// descriptor, which stays open and belongs to the caller; on failure it may hold part of the
// installer or all of it.
Status<StagedCheckError> verify_staged_installer(const fs::path& installer,
                                                 const platform::MinisignPublicKey& key,
                                                 std::uint64_t size_cap, int copy) {
  auto version = staged_installer_version(installer);
  if (!version) {
    return installer_error(installer, "no installer version in the name", "keine Versionsangabe");
  }
  std::string signature;
  {
    auto fd = open_regular_file(signature_path(installer), kSignatureSizeCap, true);
    if (!fd) return err(std::move(fd).error());
    std::string buffer(kSignatureSizeCap, '\0');
    auto read = read_blocks(signature_path(installer), true, fd->get(), kSignatureSizeCap, buffer,
                            [&](std::string_view block) {
                              signature.append(block);
                              return Status<StagedCheckError>(Unit{});
                            });
    if (!read) return read;
  }
  // Started before the installer is opened, so a signature the verifier cannot start with costs no
  // read of the large file.
  auto verifier = platform::MinisignVerifier::start(key, signature);
  if (!verifier) {
    return installer_error(installer, verifier.error().text(), std::string(kBadSignature));
  }

  auto fd = open_regular_file(installer, size_cap, false);
  if (!fd) return err(std::move(fd).error());
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string buffer(kBlockBytes, '\0');
  auto read =
      read_blocks(installer, false, fd->get(), size_cap, buffer, [&](std::string_view block) {
        verifier->update(block);
        if (copy >= 0) {
          if (auto written = write_in_blocks(copy, block); !written) {
            // The kind matters to choose_installer: after kCopy it keeps the staged pair, while
            // after kInstaller it deletes it.
            return Status<StagedCheckError>(err(StagedCheckError{
                StagedCheckError::Kind::kCopy,
                fmt::format("{} ({})", written.error(), std::strerror(written.error())),
                {}}));
          }
        }
        return Status<StagedCheckError>(Unit{});
      });
  if (!read) return read;
  auto trusted_comment = verifier->finish();
  if (!trusted_comment) {
    return installer_error(installer, trusted_comment.error().text(), std::string(kBadSignature));
  }
  // A matching signature is not enough: an older signed package renamed to 0.1.94 has intact
  // bytes, but its signed comment names another version and is refused here.
  if (auto bound = platform::shell::check_signed_version(*trusted_comment, *version); !bound) {
    return installer_error(installer, bound.error().text(),
                           fmt::format("Signatur gilt nicht für Version {}", *version));
  }
  return Unit{};
}

}  // namespace talvero::setup
