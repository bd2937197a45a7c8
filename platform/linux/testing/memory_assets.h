// Pages from memory for the shell backends' tests: a path's bytes, and the script hashes the
// pages' policy allows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/platform/shell/assets.h"

namespace talvero::testing {

class MemoryAssets : public platform::shell::AssetSource {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::vector<platform::shell::CspHash> csp_hashes() const override { return hashes; }
  std::map<std::string, std::string> files;
  std::vector<platform::shell::CspHash> hashes;
};

}  // namespace talvero::testing
