// Hardware probes: memory, processor, display adapters, graphics memory and free disk space, read
// from the machine's own files and tools. Every probe answers "unknown" (nullopt, an empty list)
// when it cannot read what it needs; none fails, none logs.
//
// The files are read under `ProbeHost::root`, so tests lay out a fake machine in a folder:
//   proc/meminfo, proc/cpuinfo, sys/class/drm/cardN/device/{vendor,device,uevent,
//   mem_info_vram_total}, usr/share/misc/pci.ids or usr/share/hwdata/pci.ids.
// The processor count comes from the running system whatever the root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvero::setup::probe {

struct ProbeHost {
  std::filesystem::path root{"/"};
  // A name without "/" is looked up on PATH.
  std::string nvidia_smi{"nvidia-smi"};
  // A wedged driver can make nvidia-smi hang: past this it is killed with its tree.
  std::chrono::milliseconds nvidia_smi_limit{5000};
};

// MemTotal of proc/meminfo; on the real root sysinfo() when that file cannot be read.
std::optional<std::uint64_t> total_ram_bytes(const ProbeHost& host);

// "model name" of the first processor in proc/cpuinfo, trimmed; nullopt when absent or empty
// (aarch64 has no such line).
std::optional<std::string> cpu_name(const ProbeHost& host);

// Online logical processors; nullopt when the system reports none.
std::optional<unsigned> logical_cores();

struct DisplayAdapter {
  // "<vendor> <device>" from pci.ids, else "<vendor> [vvvv:dddd]" from a built-in vendor table
  // (or "[vvvv:dddd]" alone); empty when the card's vendor or device id cannot be read.
  std::string name;
  std::optional<std::uint64_t> vram_total_bytes;  // mem_info_vram_total, where the driver has it
};

// The cards of sys/class/drm in card-number order (connector entries "cardN-..." left out), one
// per PCI device.
std::vector<DisplayAdapter> display_adapters(const ProbeHost& host);

// The adapters' names in order, without empty names and without repeats.
std::vector<std::string> gpu_names(const std::vector<DisplayAdapter>& adapters);

// True when a name contains "nvidia", ASCII case ignored.
bool has_nvidia_name(const std::vector<std::string>& names);

// The largest mem_info_vram_total of the adapters.
std::optional<std::uint64_t> largest_vram_total_bytes(const std::vector<DisplayAdapter>& adapters);

// The largest "memory.total" in MiB that nvidia-smi reports; nullopt when it cannot be started,
// exits with a code other than 0, prints no number, or outlives `host.nvidia_smi_limit`.
std::optional<double> nvidia_smi_largest_memory_mib(const ProbeHost& host);

// The numbers of nvidia-smi's output: one per line (LF or CRLF), trimmed; lines that are no
// finite non-negative decimal number are skipped. The largest, or nullopt.
std::optional<double> largest_number_line(std::string_view output);

// Bytes available to this user on the file system of `folder`, measured on its nearest existing
// ancestor (a fresh account may not have the folder yet); nullopt for an empty path or when
// statvfs fails.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& folder);

// Free space where the packages go (`store::local_app_data()`), in GiB to one decimal.
std::optional<double> free_disk_gb();

// The disk-space measure as a seam: the install start and the profile take one.
using FreeDiskGbFn = std::function<std::optional<double>()>;

// Rounds to one decimal place, halves away from zero.
double round_one_decimal(double value);
// Bytes in GiB (2^30), rounded to one decimal.
double bytes_to_gb(std::uint64_t bytes);

}  // namespace talvero::setup::probe
