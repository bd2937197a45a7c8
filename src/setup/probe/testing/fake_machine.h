// For tests of the probes: a fake machine root in a temporary folder (proc, sys/class/drm,
// pci.ids) and stand-in nvidia-smi scripts.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "talvero/common/testing.h"
#include "talvero/setup/probe/hardware.h"

namespace talvero::setup::probe::testing {

struct FakeCard {
  std::string vendor;  // as sysfs writes it, "0x10de"; empty: no vendor file
  std::string device;
  std::string slot;  // PCI_SLOT_NAME of the uevent; empty: no uevent file
  std::optional<std::uint64_t> vram_total;
};

class FakeMachine {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }

  void write(const std::string& relative, const std::string& content) const {
    testutil::write_file(dir_ / relative, content);
  }

  void add_card(const std::string& entry, const FakeCard& card) const {
    const std::string device = "sys/class/drm/" + entry + "/device/";
    std::filesystem::create_directories(dir_ / device);
    if (!card.vendor.empty()) write(device + "vendor", card.vendor + "\n");
    if (!card.device.empty()) write(device + "device", card.device + "\n");
    if (!card.slot.empty()) {
      write(device + "uevent", "DRIVER=fake\nPCI_CLASS=30000\nPCI_SLOT_NAME=" + card.slot + "\n");
    }
    if (card.vram_total) write(device + "mem_info_vram_total", std::to_string(*card.vram_total));
  }

  // An executable /bin/sh script at bin/<name> with `body` as its commands; its path.
  std::filesystem::path script(const std::string& name, const std::string& body) const {
    const auto path = dir_ / ("bin/" + name);
    testutil::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  ProbeHost host(std::optional<std::filesystem::path> nvidia_smi = std::nullopt) const {
    ProbeHost h;
    h.root = root();
    h.nvidia_smi = nvidia_smi ? nvidia_smi->string() : (dir_ / "bin/no-nvidia-smi").string();
    return h;
  }

 private:
  testutil::TempDir dir_;
};

}  // namespace talvero::setup::probe::testing
