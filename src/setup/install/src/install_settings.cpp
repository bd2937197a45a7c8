#include "talvero/setup/install/install_settings.h"

#include <cstdlib>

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

}  // namespace

bootwell::InstallHosts install_hosts() {
  return bootwell::InstallHosts{
      .uv_download_base =
          permitted_override("TALVERO_UV_DOWNLOAD_BASE", "https://" TALVERO_UV_RELEASE_HOST),
      .uv_version = TALVERO_UV_VERSION,
      .uv_sha256 = TALVERO_UV_SHA256,
      .torch_index = permitted_override("TALVERO_TORCH_INDEX",
                                        "https://" TALVERO_TORCH_INDEX_HOST "/whl/cu128"),
  };
}

bootwell::PipelineSettings pipeline_settings() {
  bootwell::PipelineSettings settings;
  settings.local_app_data = store::local_app_data();
  settings.hosts = install_hosts();
  return settings;
}

}  // namespace talvero::setup
