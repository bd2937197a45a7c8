#include "talvero/setup/update/staged_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "talvero/common/version.h"
#include "talvero/platform/unique_fd.h"

namespace talvero::setup {

namespace {

constexpr std::uint64_t kSignatureSizeCap = 4096;

// A regular file's whole content, opened without following a link, at most `cap` bytes.
Result<std::string, std::string> read_regular_file(const fs::path& path, std::uint64_t cap) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return err(fmt::format("{}: {}", path.filename().string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return err(fmt::format("{}: {}", path.filename().string(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode))
    return err(fmt::format("{}: no regular file", path.filename().string()));
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    return err(fmt::format("{}: larger than {} bytes", path.filename().string(), cap));
  }
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fmt::format("{}: {}", path.filename().string(), std::strerror(errno)));
    if (n == 0) break;  // shrank meanwhile: the signature check sees it
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return content;
}

}  // namespace

std::optional<std::string> staged_installer_version(const fs::path& path) {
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
  return fs::path(installer.string() + ".minisig");
}

fs::path partial_path(const fs::path& installer) { return fs::path(installer.string() + ".teil"); }

Result<std::string, std::string> read_verified_installer(const fs::path& installer,
                                                         const platform::MinisignPublicKey& key,
                                                         std::uint64_t size_cap) {
  auto signature = read_regular_file(signature_path(installer), kSignatureSizeCap);
  if (!signature) return err(std::move(signature).error());
  auto bytes = read_regular_file(installer, size_cap);
  if (!bytes) return err(std::move(bytes).error());
  if (auto verified = platform::verify_minisign(key, *bytes, *signature); !verified) {
    return err(verified.error().text());
  }
  return bytes;
}

}  // namespace talvero::setup
