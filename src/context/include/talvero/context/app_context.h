// AppContext: the configuration talvero is built with, which the shell builds the application
// from: identity, the three windows (main, overlay, correction; all created hidden), where the
// front end comes from and its embedded files, bundle data, the updater add-on's settings,
// the permission data of the shell's own page commands, and the default window icon. It is
// made once at start-up and never changes.
//
// The update host and public key are build settings (TALVERO_UPDATE_HOST, TALVERO_UPDATE_PUBKEY).
// The pages are granted only the shell commands the front end calls: the app version, event
// listen and unlisten, and their window's outer position, start-dragging and minimise; the
// program's own commands are open to all three windows through the command handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/context/embedded_assets.h"
#include "talvero/platform/shell/config.h"
#include "talvero/platform/shell/types.h"

namespace talvero::context {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kCorrectionWindow = "correction";

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string description;
  std::string package_name;
};

struct FrontendLocation {
  std::string dist_dir;  // the build's output folder, relative to the project
  std::string dev_url;   // where a development build loads the pages from
};

struct BundleData {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

// A set of shell commands granted to some windows.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct AppContext {
  PackageInfo package;
  std::string identifier;
  std::vector<platform::shell::WindowConfig> windows;  // main, overlay, correction
  FrontendLocation frontend;
  BundleData bundle;
  Json plugins;  // {"updater": {"endpoints": [...], "pubkey": "...", "windows": {...}}}
  std::vector<Capability> capabilities;
  platform::shell::PermissionTable permissions;  // the capabilities resolved, with the scope
  std::shared_ptr<const EmbeddedAssets> assets;
  platform::shell::Image default_window_icon;  // 16 x 16 RGBA

  const Json& updater() const { return plugins.at("updater"); }
  // What the shell's builder takes.
  platform::shell::ShellConfig shell_config() const;
};

AppContext generate_app_context(std::shared_ptr<const EmbeddedAssets> assets);

// The permission table of a list of capabilities: each command with the windows granted it.
platform::shell::PermissionTable resolve_capabilities(const std::vector<Capability>& capabilities,
                                                      Json scope);

struct ContextCreationError {
  enum class Kind { kNoThread, kPanicked };
  Kind kind = Kind::kPanicked;
  std::string message;
  std::string text() const { return message; }
};

// Runs generate_app_context on a thread with an 8 MiB stack and waits for it. kNoThread:
// "unable to create thread with 8MiB stack"; kPanicked: the creation threw (its message).
// `generate` is generate_app_context but in tests.
Result<AppContext, ContextCreationError> run_context_creation(
    std::shared_ptr<const EmbeddedAssets> assets,
    std::function<AppContext(std::shared_ptr<const EmbeddedAssets>)> generate =
        generate_app_context);

// The build settings.
std::string_view update_host();
std::string_view update_pubkey();

}  // namespace talvero::context
