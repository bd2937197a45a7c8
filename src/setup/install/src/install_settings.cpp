#include "talvero/setup/install/install_settings.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talvero/platform/http.h"
#include "talvero/store/paths.h"

namespace talvero::setup {

namespace {

std::string permitted_override(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  if (value && platform::is_permitted_endpoint(value)) {
    std::string url = value;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  return fallback;
}

// Whether the address's host is this machine: 127.0.0.1, [::1] or localhost, exactly.
bool names_loopback_host(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = url.substr(scheme.size());
    if (rest.empty()) return false;
    std::string_view host = rest.substr(0, rest.find_first_of(rest.front() == '[' ? "]" : ":/?#"));
    if (rest.front() == '[') host = rest.substr(0, host.size() + 1);
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
  }
  return false;
}

// A pin other than the built-in one, for a stand-in uv served by a test on this machine: taken
// only whole (version, digest and size) and only when uv comes from a loopback host, so no
// remote host is ever trusted with anything but the built-in digest.
void apply_loopback_pin(bootwell::InstallHosts& hosts) {
  const char* version = std::getenv("TALVERO_UV_VERSION");
  const char* sha256 = std::getenv("TALVERO_UV_SHA256");
  const char* size = std::getenv("TALVERO_UV_SIZE");
  if (!version || !sha256 || !size || !names_loopback_host(hosts.uv_download_base)) return;
  uint64_t bytes = 0;
  std::string_view size_text = size;
  auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), bytes);
  if (ec != std::errc() || end != size_text.data() + size_text.size()) return;
  hosts.uv_version = version;
  hosts.uv_sha256 = sha256;
  hosts.uv_size = bytes;
}

// TALVERO_TEST_PREFETCH_INACTIVITY_MS: tests shorten the model fetch's inactivity bound; a
// value that would lengthen it is ignored.
void apply_inactivity_override(bootwell::RunnerLimits& limits) {
  const char* value = std::getenv("TALVERO_TEST_PREFETCH_INACTIVITY_MS");
  if (!value) return;
  uint64_t ms = 0;
  std::string_view text = value;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms == 0) return;
  const std::chrono::milliseconds shorter(ms);
  if (shorter < limits.inactivity) limits.prefetch_inactivity = shorter;
}

}  // namespace

bootwell::InstallHosts install_hosts() {
  bootwell::InstallHosts hosts{
      .uv_download_base =
          permitted_override("TALVERO_UV_DOWNLOAD_BASE", "https://" TALVERO_UV_RELEASE_HOST),
      .uv_version = TALVERO_UV_VERSION,
      .uv_sha256 = TALVERO_UV_SHA256,
      .uv_size = TALVERO_UV_SIZE,
      .torch_index = permitted_override("TALVERO_TORCH_INDEX",
                                        "https://" TALVERO_TORCH_INDEX_HOST "/whl/cu128"),
  };
  apply_loopback_pin(hosts);
  return hosts;
}

bootwell::PipelineSettings pipeline_settings() {
  bootwell::PipelineSettings settings;
  settings.local_app_data = store::local_app_data();
  settings.hosts = install_hosts();
  apply_inactivity_override(settings.limits);
  return settings;
}

}  // namespace talvero::setup
