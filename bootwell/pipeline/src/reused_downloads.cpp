#include "talvero/bootwell/pipeline/reused_downloads.h"

#include <string>
#include <system_error>

#include "talvero/bootwell/download/chunks.h"
#include "talvero/bootwell/download/torch_wheels.h"
#include "talvero/bootwell/pipeline/uv_tool.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

// The target itself, one of its part files, or its stream file.
bool belongs_to(std::string_view file_name, const std::string& target) {
  if (file_name == target) return true;
  if (file_name.starts_with(target + ".chunk")) return true;
  return file_name == replace_extension(target, "download").filename().string();
}

// The wheel a file of the folder may belong to: the name up to its ".whl", or, for a stream
// file, its stem with ".whl" in place of ".download".
std::string wheel_of(std::string_view file_name) {
  constexpr std::string_view kWheel = ".whl";
  constexpr std::string_view kStream = ".download";
  if (std::size_t at = file_name.find(kWheel); at != std::string_view::npos) {
    return std::string(file_name.substr(0, at + kWheel.size()));
  }
  if (file_name.ends_with(kStream)) {
    return std::string(file_name.substr(0, file_name.size() - kStream.size())) + ".whl";
  }
  return {};
}

}  // namespace

bool download_reused_by(InstallProfile profile, std::string_view file_name) {
  InstallLayout layout;
  layout.downloads = ".";
  if (belongs_to(file_name, uv_archive_path(layout).filename().string())) return true;
  if (profile != InstallProfile::kNvidiaGpu) return false;
  std::string wheel = wheel_of(file_name);
  return !wheel.empty() && is_pinned_torch_wheel(wheel) && belongs_to(file_name, wheel);
}

uint64_t reused_download_bytes(InstallProfile profile, const fs::path& downloads) {
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(downloads, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!download_reused_by(profile, it->path().filename().string())) continue;
    uint64_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

}  // namespace talvero::bootwell
