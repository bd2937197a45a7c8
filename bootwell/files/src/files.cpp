/*
 * Digests files block by block, finds an environment's interpreter and takes paths apart and puts
 * them together again. For an archive entry the raw name is split at both kinds of slash, a
 * leading network prefix is counted on those parts, and the rest is filtered before it is joined.
 * The prefix test needs the raw name as well, since the split drops the leading slashes that mark
 * it. Calls share no state.
 */
#include "talvero/bootwell/files/files.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "talvero/common/text.h"
#include "talvero/platform/files.h"
#include "talvero/platform/os_names.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestBlock = 131072;

// Has to be called right after the failed call, before another one can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') ||
          (component[0] >= 'a' && component[0] <= 'z'));
}

// Runs of separators give no empty parts: "a//b" yields "a" and "b". The views point into `name`,
// which must outlive them.
std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && is_separator(name[i])) ++i;
    std::size_t end = i;
    while (end < name.size() && !is_separator(name[end])) ++end;
    if (end > i) parts.push_back(name.substr(i, end - i));
    i = end;
  }
  return parts;
}

// How many leading components form a Windows prefix: \\server\share, \\?\C:, \\?\UNC\server\share.
std::size_t network_prefix_length(std::string_view name, const std::vector<std::string_view>& p) {
  if (name.size() < 2 || !is_separator(name[0]) || !is_separator(name[1])) return 0;
  std::size_t n = 2;
  if (!p.empty() && (p[0] == "?" || p[0] == ".")) n = p.size() > 1 && p[1] == "UNC" ? 4 : 2;
  // A bare "\\server" has one part only; the cap keeps the count from pointing past the end.
  return std::min(n, p.size());
}

}  // namespace

Result<std::string, std::error_code> sha256_file(const fs::path& path) {
  // The "e" flag closes the descriptor when another program is executed, so child processes do not
  // inherit it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                       &std::fclose);
  if (!file) return err(last_error());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return err(std::make_error_code(std::errc::not_enough_memory));
  }
  std::vector<unsigned char> block(kDigestBlock);
  for (;;) {
    std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), n);
    // A short block means end or error, and only ferror tells which. A folder can be opened for
    // reading on Linux and fails here. 1000000 bytes take seven full blocks and one of 82496.
    if (n < block.size()) {
      if (std::ferror(file.get())) return err(last_error());
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

uint64_t dir_size(const fs::path& folder) { return platform::tree_size(folder); }

fs::path venv_python(const fs::path& env) {
  fs::path venv = env / fs::path(platform::os_names::kVenvPython);
  std::error_code ec;
  // `status` follows links, and with `ec` a missing target gives a file type that is not regular
  // instead of an exception.
  if (fs::is_regular_file(fs::status(venv, ec))) return venv;
  return env / fs::path(platform::os_names::kBarePython);
}

std::optional<fs::path> archive_entry_path(std::string_view name, bool strip_first) {
  std::vector<std::string_view> parts = split_components(name);
  std::size_t first = network_prefix_length(name, parts);
  std::vector<std::string_view> kept;
  for (std::size_t i = first; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // Must come before the filter below: "C:..\evil" first turns into "..", which is then dropped.
    if (i == first && first == 0 && is_drive(part)) part.remove_prefix(2);  // C: or C:relative
    // ".." is dropped, not resolved: "a/../../b" becomes "a/b".
    if (part.empty() || part == "." || part == "..") continue;
    kept.push_back(part);
  }
  // Runs after the filter, so the top folder is the first real name: "../../x/tool" loses "x".
  if (strip_first && !kept.empty()) kept.erase(kept.begin());
  if (kept.empty()) return std::nullopt;
  fs::path out;
  for (std::string_view part : kept) out /= fs::path(std::string(part));
  return out;
}

bool path_ends_with(const fs::path& path, const fs::path& suffix) {
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& c : p) {
      // A trailing slash yields an empty last component, which would otherwise keep "runtime/"
      // from matching "runtime".
      if (!c.empty()) out.push_back(c);
    }
    return out;
  };
  std::vector<fs::path> whole = components(path);
  std::vector<fs::path> tail = components(suffix);
  // Needed before std::equal, which would read past the front of a shorter `whole`.
  if (tail.size() > whole.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), whole.rbegin(),
                    [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); });
}

std::string path_to_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace talvero::bootwell
