// The install folders of one run under <local_root>, as the pipeline lays them out; the tool
// steps take their paths from here.
#pragma once

#include <filesystem>
#include <string>

namespace talvero::bootwell {

struct InstallLayout {
  std::filesystem::path runtime;         // packages/<profile>/runtime
  std::filesystem::path model_cache;     // models/hf_cache
  std::filesystem::path downloads;       // downloads
  std::filesystem::path tools;           // tools
  std::filesystem::path uv;              // tools/uv
  std::filesystem::path uv_cache;        // cache/uv
  std::filesystem::path managed_python;  // managed-python
  std::filesystem::path setup_log;       // logs/setup.log
  std::string torch_index;               // the profile's torch wheel index; empty for "cpu"
};

}  // namespace talvero::bootwell
