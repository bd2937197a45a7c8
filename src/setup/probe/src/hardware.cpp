/*
 * Reads hardware facts of a Linux machine from proc, sysfs, pci.ids, nvidia-smi and system calls.
 * What cannot be read becomes nullopt or is left out. The file probes build their paths below
 * host.root, so another root shows them another machine, while the core count and the disk space
 * are asked of the running system. display_adapters makes the adapter list, and the name and
 * memory helpers then work on that list without reading files again. The nvidia-smi path starts a
 * child, collects its output under one deadline and picks the largest number from it.
 */
#include "talvero/setup/probe/hardware.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

#include "talvero/common/text.h"
#include "talvero/platform/process.h"
#include "talvero/store/paths.h"

namespace talvero::setup::probe {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string, not nullopt: inserting an empty buffer sets the fail bit of
// ss, which is not checked.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// "Key<sep>value" lines: the trimmed value of the first line whose trimmed key is `key`.
std::optional<std::string> first_field(std::string_view text, std::string_view key, char sep) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto at = line.find(sep);
    // The first separator splits the line, so a value may contain more of them; lines without one
    // are skipped.
    if (at == std::string_view::npos) continue;
    if (text::trim(line.substr(0, at)) == key) return std::string(text::trim(line.substr(at + 1)));
  }
  return std::nullopt;
}

// The whole string must be digits of the base. "8192 kB", a sign, an empty string or a value
// beyond 64 bits gives nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, int base = 10) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// A sysfs id such as "0x10de\n" as four lowercase hex digits.
std::optional<std::string> pci_id(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  std::string_view id = text::trim(*text);
  if (id.starts_with("0x") || id.starts_with("0X")) id.remove_prefix(2);
  auto value = parse_unsigned(id, 16);
  // A larger value would need more than the four digits that buf holds. Padding turns "0x46" into
  // "0046", the fixed width that lookup_pci_ids compares.
  if (!value || *value > 0xffff) return std::nullopt;
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(*value));
  return std::string(buf);
}

// Vendor and device names of pci.ids: a vendor line "vvvv  Name", its device lines
// "\tdddd  Name" below it.
struct PciNames {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
};

// One pass over the text. Only the file's ids are lowered here, so vendor and device must come in
// lowercase, as pci_id gives them. A vendor without the device leaves just names.vendor set.
PciNames lookup_pci_ids(std::string_view ids, std::string_view vendor, std::string_view device) {
  PciNames names;
  bool in_vendor = false;
  while (!ids.empty()) {
    auto end = ids.find('\n');
    std::string_view line = ids.substr(0, end);
    ids = end == std::string_view::npos ? std::string_view{} : ids.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      if (in_vendor) break;  // past the vendor's block
      if (line.size() > 6 && text::ascii_lower(line.substr(0, 4)) == vendor && line[4] == ' ') {
        in_vendor = true;
        names.vendor = std::string(text::trim(line.substr(4)));
      }
      continue;
    }
    // Two tabs mark a subsystem line, whose ids must not be taken for a device. The length check
    // comes first and keeps the indexes up to 5 in range.
    if (!in_vendor || line.size() < 7 || line[1] == '\t') continue;
    if (text::ascii_lower(line.substr(1, 4)) == device && line[5] == ' ') {
      names.device = std::string(text::trim(line.substr(5)));
      break;
    }
  }
  return names;
}

// The fallback when pci.ids is absent or does not list the vendor. Through it has_nvidia_name
// still recognises an NVIDIA card without that file.
std::optional<std::string> builtin_vendor_name(std::string_view vendor) {
  static const std::map<std::string_view, std::string_view> kVendors = {
      {"10de", "NVIDIA"},         {"8086", "Intel"}, {"1002", "AMD"},
      {"1af4", "Red Hat virtio"}, {"1234", "QEMU"},  {"15ad", "VMware"},
  };
  auto it = kVendors.find(vendor);
  if (it == kVendors.end()) return std::nullopt;
  return std::string(it->second);
}

// For 10de:2684 this gives vendor and device name if pci.ids has both, "NVIDIA [10de:2684]" if
// only the vendor is known, and "[10de:2684]" if neither were.
std::string adapter_name(const std::optional<std::string>& pci_ids, const std::string& vendor,
                         const std::string& device) {
  const std::string ids = "[" + vendor + ":" + device + "]";
  PciNames names;
  if (pci_ids) names = lookup_pci_ids(*pci_ids, vendor, device);
  if (!names.vendor) names.vendor = builtin_vendor_name(vendor);
  if (!names.vendor) return ids;
  return *names.vendor + " " + (names.device ? *names.device : ids);
}

// The number N of a "cardN" entry; nullopt for connectors ("card0-HDMI-A-1") and other names.
std::optional<std::uint64_t> card_number(const std::string& name) {
  if (!name.starts_with("card")) return std::nullopt;
  // "card0-HDMI-A-1" leaves "0-HDMI-A-1", which is not all digits, and a bare "card" leaves an
  // empty string; both give nullopt.
  return parse_unsigned(std::string_view(name).substr(4));
}

// The child's stdout once it has ended with code 0, within `limit`. Past the limit (the child
// still running, or something it left behind still holding the pipe) its tree is killed.
std::optional<std::string> read_within(platform::ChildProcess& child,
                                       std::chrono::milliseconds limit) {
  // One deadline covers both reading and waiting. The steady clock keeps a change of the system
  // time from moving it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    // Rounding up keeps a last fraction of a millisecond as 1, so 0 means that the deadline has
    // really passed.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                        std::chrono::steady_clock::now());
  };
  // The kill must come before the wait, which could otherwise last as long as the child runs.
  auto give_up = [&]() -> std::optional<std::string> {
    (void)child.kill_tree();
    (void)child.wait();
    return std::nullopt;
  };
  // The pipe is drained before the child is waited for: a child blocked on a full pipe would never
  // end by itself.
  platform::UniqueFd out = child.take_stdout();
  std::string text;
  while (out) {
    if (left().count() <= 0) return give_up();
    pollfd p{out.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left().count()));
    if (ready < 0 && errno != EINTR) return give_up();
    // A timeout or an interrupted poll goes back to the deadline check at the top of the loop.
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno != EINTR) return give_up();
    // End of file closes the descriptor, which makes `out` false and ends the loop.
    if (n == 0) out.reset();
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) return give_up();  // no memory list is this long
  }
  // A child can close its stdout and run on, so its exit gets only what is left of the same limit,
  // never a negative time.
  auto status = child.wait_for(std::max(left(), std::chrono::milliseconds(0)));
  if (!status || !*status) return give_up();
  // The child has already ended, so nothing is killed, but its output is dropped even if it held a
  // number.
  if (!(*status)->success()) return std::nullopt;
  return text;
}

// Whether the program can be run: a path is checked as it is, a bare name along PATH. Saves
// starting a child only to learn that nvidia-smi is not installed, as on most machines.
bool is_runnable(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
    // An empty PATH entry traditionally means the current directory; it is not searched here.
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// Takes MemTotal from meminfo, where kB means 1024 bytes: 16777216 kB becomes 17179869184 bytes,
// 16 GiB.
std::optional<std::uint64_t> total_ram_bytes(const ProbeHost& host) {
  if (auto meminfo = read_text(host.root / "proc/meminfo")) {
    if (auto field = first_field(*meminfo, "MemTotal", ':')) {
      std::string_view value = *field;
      // The space left before the unit must go too, since parse_unsigned accepts digits only.
      if (value.ends_with("kB")) value = text::trim(value.substr(0, value.size() - 2));
      if (auto kib = parse_unsigned(value); kib && *kib > 0) return *kib * 1024;
    }
  }
  // sysinfo describes the running machine, so it may stand in only when the root is the real one.
  if (host.root != fs::path("/")) return std::nullopt;
  struct sysinfo info {};
  if (::sysinfo(&info) != 0 || info.totalram == 0) return std::nullopt;
  // totalram counts units of mem_unit bytes; the cast makes the product 64 bits wide.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::string> cpu_name(const ProbeHost& host) {
  auto cpuinfo = read_text(host.root / "proc/cpuinfo");
  if (!cpuinfo) return std::nullopt;
  auto name = first_field(*cpuinfo, "model name", ':');
  if (!name || name->empty()) return std::nullopt;
  return text::utf8_lossy(*name);
}

std::optional<unsigned> logical_cores() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

// Collects the cardN entries, sorts them, then keeps the first card of each PCI device and reads
// its ids and memory size.
std::vector<DisplayAdapter> display_adapters(const ProbeHost& host) {
  const fs::path drm = host.root / "sys/class/drm";
  std::vector<std::pair<std::uint64_t, fs::path>> cards;
  std::error_code ec;
  // The error_code forms do not throw for a missing or unreadable folder; the loop just ends,
  // possibly with no cards.
  for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = card_number(it->path().filename().string())) cards.emplace_back(*n, it->path());
  }
  // Pairs sort by number first, so card10 follows card4; sorting by path alone would put it before
  // card2.
  std::sort(cards.begin(), cards.end());

  std::optional<std::string> pci_ids = read_text(host.root / "usr/share/misc/pci.ids");
  if (!pci_ids) pci_ids = read_text(host.root / "usr/share/hwdata/pci.ids");

  std::vector<DisplayAdapter> adapters;
  std::vector<std::string> seen_devices;
  for (const auto& [number, card] : cards) {
    const fs::path device = card / "device";
    if (!fs::exists(device, ec)) continue;
    // Several cards can be one PCI device: its slot names it, else its resolved folder.
    std::string key;
    if (auto uevent = read_text(device / "uevent")) {
      key = first_field(*uevent, "PCI_SLOT_NAME", '=').value_or("");
    }
    if (key.empty()) key = fs::weakly_canonical(device, ec).string();
    if (std::find(seen_devices.begin(), seen_devices.end(), key) != seen_devices.end()) continue;
    seen_devices.push_back(key);

    DisplayAdapter adapter;
    auto vendor = pci_id(device / "vendor");
    auto product = pci_id(device / "device");
    // Without both ids the name stays empty, but the adapter is still listed, so its memory can
    // count. gpu_names leaves it out.
    if (vendor && product) adapter.name = adapter_name(pci_ids, *vendor, *product);
    if (auto vram = read_text(device / "mem_info_vram_total")) {
      adapter.vram_total_bytes = parse_unsigned(text::trim(*vram));
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

std::vector<std::string> gpu_names(const std::vector<DisplayAdapter>& adapters) {
  std::vector<std::string> names;
  for (const auto& a : adapters) {
    if (a.name.empty() || std::find(names.begin(), names.end(), a.name) != names.end()) continue;
    names.push_back(a.name);
  }
  return names;
}

bool has_nvidia_name(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return text::ascii_lower(n).find("nvidia") != std::string::npos;
  });
}

// Adapters without a reading are passed over. A reported 0 is a value, so it gives 0 and not
// nullopt.
std::optional<std::uint64_t> largest_vram_total_bytes(const std::vector<DisplayAdapter>& adapters) {
  std::optional<std::uint64_t> largest;
  for (const auto& a : adapters) {
    if (a.vram_total_bytes && (!largest || *a.vram_total_bytes > *largest)) {
      largest = a.vram_total_bytes;
    }
  }
  return largest;
}

// Only lines that are wholly a plain decimal number count. Trimming lets "24576\r" through, while
// "16 MiB" and, because of the fixed format, "1e9" leave characters unread and are skipped.
std::optional<double> largest_number_line(std::string_view output) {
  const std::string text = text::utf8_lossy(output);
  std::string_view rest = text;
  std::optional<double> largest;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // The digit test shuts out "-99999", "inf" and "nan", which from_chars would accept.
    if (line.empty() || !(std::isdigit(static_cast<unsigned char>(line[0])))) continue;
    double value = 0;
    auto [at, ec] =
        std::from_chars(line.data(), line.data() + line.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || at != line.data() + line.size() || !std::isfinite(value)) continue;
    if (!largest || value > *largest) largest = value;
  }
  return largest;
}

// nvidia-smi prints one line per GPU, in MiB without the unit. The result is the largest single
// GPU, not the sum.
std::optional<double> nvidia_smi_largest_memory_mib(const ProbeHost& host) {
  if (!is_runnable(host.nvidia_smi)) return std::nullopt;
  platform::Command command;
  command.program = host.nvidia_smi;
  command.args = {"--query-gpu=memory.total", "--format=csv,noheader,nounits"};
  command.std_in = platform::Stdio::kNull;
  command.std_out = platform::Stdio::kPipe;
  // Only stdout is read, so a piped stderr could fill up and block the child.
  command.std_err = platform::Stdio::kNull;
  auto child = platform::system_process_spawner().spawn(command);
  if (!child) return std::nullopt;
  auto output = read_within(**child, host.nvidia_smi_limit);
  if (!output) return std::nullopt;
  return largest_number_line(*output);
}

std::optional<std::uint64_t> free_disk_bytes(const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  // Folding ".." first matters because the climb below cuts names off the end: "/a/missing/../b"
  // must become "/a/b".
  fs::path at = folder.lexically_normal();
  std::error_code ec;
  while (!fs::exists(at, ec)) {
    // The climb ends at "/" or, for a relative path with no existing part, at the empty path.
    if (!at.has_relative_path()) return std::nullopt;
    at = at.parent_path();
  }
  struct statvfs vfs {};
  if (::statvfs(at.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// An empty folder from local_app_data passes through free_disk_bytes as nullopt.
std::optional<double> free_disk_gb() {
  auto bytes = free_disk_bytes(store::local_app_data());
  if (!bytes) return std::nullopt;
  return bytes_to_gb(*bytes);
}

double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

// Amounts under 0.05 GiB, about 51 MiB, come out as 0.0.
double bytes_to_gb(std::uint64_t bytes) {
  return round_one_decimal(static_cast<double>(bytes) / 1024.0 / 1024.0 / 1024.0);
}

}  // namespace talvero::setup::probe
