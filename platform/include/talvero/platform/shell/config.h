// ShellConfig: what the shell needs of the application's context to build the application:
// identity, the windows to create (all hidden), the front-end files, the permission table of
// its own page commands, the add-ons' settings and the default window icon.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/platform/shell/assets.h"
#include "talvero/platform/shell/types.h"

namespace talvero::platform::shell {

struct ShellConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  std::shared_ptr<const AssetSource> assets;  // null: no files
  PermissionTable permissions;
  Json plugins = Json::object();  // the add-ons' settings by add-on name
  std::optional<Image> default_window_icon;
};

}  // namespace talvero::platform::shell
