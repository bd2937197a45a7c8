/*
 * Fills the profile from the host root, uname(), the hardware probes and a build constant. The
 * os-release text is read once, then each key is looked up by its own pass over that text and
 * unquoted on the way out. The sources are asked independently, so one that yields nothing leaves
 * its own fields unset while the rest still fill. Only the graphics memory depends on order:
 * nvidia-smi is asked after the adapters have given no figure.
 */
#include "talvero/setup/report/device_profile.h"

#include <sys/utsname.h>

#include "talvero/common/text.h"
#include "talvero/platform/whole_file.h"
#include "talvero/store/paths.h"

namespace talvero::setup {

namespace {

constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

// Undoes the shell quoting os-release allows: '…', "…" with \" \\ \$ \` escapes, or bare.
std::string unquote(std::string_view value) {
  // The size test keeps out a lone quote, whose front is also its back: size() - 2 would wrap
  // around.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash before any other character is kept: \$5 gives $5, but a\b stays a\b.
      if (value[i] == '\\' && i + 1 < value.size() &&
          std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
        ++i;
      }
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

std::optional<std::string> read_os_release(const probe::ProbeHost& host) {
  for (const char* relative : {"etc/os-release", "usr/lib/os-release"}) {
    auto text = platform::read_whole_file((host.root / relative).string(), kMaxOsReleaseBytes);
    // The first file that can be read wins whole: keys it lacks are not looked up in the second.
    if (text) return std::move(*text);
  }
  return std::nullopt;
}

}  // namespace

std::string report_architecture(std::string_view machine) {
  if (machine == "x86_64") return "x86_64";
  if (machine == "aarch64") return "arm64";
  for (std::string_view x86 : {"i386", "i486", "i586", "i686"}) {
    if (machine == x86) return "x86";
  }
  return "unknown";
}

std::optional<std::string> os_release_value(std::string_view content, std::string_view key) {
  std::optional<std::string> found;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = text::trim(content.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and a last line without a newline would be
    // read forever.
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    // The "=" right after the key keeps ID from matching ID_LIKE=, and the length test comes first
    // so that the index is valid.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') {
      continue;
    }
    // A later assignment wins, as when the file is sourced.
    found = unquote(text::trim(line.substr(key.size() + 1)));
  }
  // Tested after the loop, so a later empty assignment also cancels an earlier value.
  if (found && text::trim(*found).empty()) return std::nullopt;
  return found;
}

bootwell::DeviceProfile fill_device_profile(const probe::ProbeHost& host) {
  bootwell::DeviceProfile d;
  const auto adapters = probe::display_adapters(host);
  d.gpu_names = probe::gpu_names(adapters);
  d.gpu_memory_bytes = probe::largest_vram_total_bytes(adapters);

  if (auto os = read_os_release(host)) {
    d.windows_version = os_release_value(*os, "PRETTY_NAME");
    d.windows_release = os_release_value(*os, "VERSION_ID");
    d.windows_edition = os_release_value(*os, "ID");
  }
  struct utsname system {};
  if (::uname(&system) == 0) {
    if (system.release[0] != '\0') d.windows_build = system.release;
    d.architecture = report_architecture(system.machine);
  }
  d.cpu_name = probe::cpu_name(host);
  d.cpu_logical_cores = probe::logical_cores();
  d.total_ram_bytes = probe::total_ram_bytes(host);
  if (!d.gpu_memory_bytes) {
    if (auto mib = probe::nvidia_smi_largest_memory_mib(host)) {
      d.gpu_memory_bytes = static_cast<std::uint64_t>(*mib * 1024.0 * 1024.0);
    }
  }
  d.free_disk_bytes = probe::free_disk_bytes(store::local_app_data());
  d.talvero_version = TALVERO_VERSION;
  d.setup_version = TALVERO_VERSION;
  return d;
}

}  // namespace talvero::setup
