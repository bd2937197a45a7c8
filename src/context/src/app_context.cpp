/*
 * Fills the application's configuration record from constants, build settings and the rendered
 * icon. generate_app_context puts the record together; it lists the capabilities first and then
 * folds them into the permission table, so both describe the same grants. shell_config copies out
 * the part the shell takes. run_context_creation does the same work on a thread of its own,
 * sharing a job record on its stack through which the context or the failure text comes back after
 * the join.
 */
#include "talvero/context/app_context.h"

#include <pthread.h>

#include <exception>
#include <optional>

#include "talvero_context_build_settings.h"
#include "talvero_context_icon.h"

namespace talvero::context {

namespace shell = platform::shell;

namespace {

// Sets what the three windows share. Placement, focus, stacking, taskbar presence and corner
// radius differ, so windows() has to set them on each returned config.
shell::WindowConfig window(std::string_view label, std::string page, shell::LogicalSize size) {
  shell::WindowConfig w;
  w.label = std::string(label);
  w.page = std::move(page);
  w.title = "Talvero";
  w.size = size;
  w.resizable = false;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.focusable = true;
  w.transparent = true;
  w.visible = false;
  w.decorations = false;
  w.shadow = false;
  w.fullscreen = false;
  w.maximized = false;
  w.always_on_bottom = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.drag_drop_enabled = true;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  return w;
}

std::vector<shell::WindowConfig> windows() {
  shell::WindowConfig main = window(kMainWindow, "index.html", {1180, 760});
  main.min_size = shell::LogicalSize{960, 640};
  main.centered = true;
  main.focused = true;
  main.always_on_top = false;
  main.skip_taskbar = false;
  main.shape_corner_radius = 24;  // the page's window frame

  shell::WindowConfig overlay = window(kOverlayWindow, "overlay.html", {52, 34});
  overlay.centered = false;
  overlay.position = {0, 0};
  overlay.focused = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  // Half the height of 34 is 17, so a change of the overlay's height needs a new radius too.
  overlay.shape_corner_radius = 17;  // the pill: rounded ends over the whole height
  overlay.composited_drawing = true;    // its animation leaves clear what it drew before

  shell::WindowConfig correction = window(kCorrectionWindow, "correction.html", {600, 300});
  correction.centered = true;
  correction.focused = true;
  correction.always_on_top = true;
  correction.skip_taskbar = true;
  correction.shape_corner_radius = 18;  // the page's window frame
  return {main, overlay, correction};
}

std::vector<Capability> capabilities() {
  std::vector<std::string> all_windows{std::string(kMainWindow), std::string(kOverlayWindow),
                                       std::string(kCorrectionWindow)};
  // What the pages call of the shell, and nothing more: no updater page commands, no
  // developer tools.
  std::vector<std::string> page_defaults{
      std::string(shell::kAppVersion), std::string(shell::kEventListen),
      std::string(shell::kEventUnlisten), std::string(shell::kWindowOuterPosition)};
  // A copy taken before the two additions, so page_defaults keeps its four commands while
  // all_pages has six.
  std::vector<std::string> all_pages = page_defaults;
  all_pages.emplace_back(shell::kWindowMinimize);
  all_pages.emplace_back(shell::kWindowStartDragging);
  // The main-window entry adds no grant to the resolved table, since default already gives main
  // the same four commands. overlay-shape lets the overlay, and no other window, set its shape.
  return {
      Capability{"default", all_windows, all_pages},
      Capability{"main-window", {std::string(kMainWindow)}, page_defaults},
      Capability{
          "overlay-shape", {std::string(kOverlayWindow)}, {std::string(shell::kWindowSetShape)}}};
}

// The brand mark (app/brand/talvero-mark.svg), rendered by the build.
shell::Image default_icon() {
  return shell::Image{16, 16,
                      std::vector<std::uint8_t>(kDefaultIconRgba.begin(), kDefaultIconRgba.end())};
}

}  // namespace

// Turns the list inside out, from windows per capability to windows per command, and unites the
// windows where capabilities name the same command. With a = {main: x, y} and b = {overlay: x}, x
// gets {main, overlay} and y gets {main}. A command that no capability names has no entry.
shell::PermissionTable resolve_capabilities(const std::vector<Capability>& list, Json scope) {
  shell::PermissionTable table;
  for (const auto& c : list) {
    for (const auto& p : c.permissions) {
      table.windows_by_command[p].insert(c.windows.begin(), c.windows.end());
    }
  }
  table.scope = std::move(scope);
  return table;
}

// Copies the fields, so the record can be used again afterwards; the assets are shared through
// their pointer. The front-end location, bundle data and raw capability list are not passed on.
shell::ShellConfig AppContext::shell_config() const {
  shell::ShellConfig c;
  c.identifier = identifier;
  c.product_name = package.product_name;
  c.version = package.version;
  c.windows = windows;
  c.assets = assets;
  c.permissions = permissions;
  c.plugins = plugins;
  c.default_window_icon = default_window_icon;
  return c;
}

AppContext generate_app_context(std::shared_ptr<const EmbeddedAssets> assets) {
  AppContext ctx;
  ctx.package = {"Talvero", std::string(build::kVersion), "Talvero desktop shell", "talvero"};
  ctx.identifier = "app.talvero.desktop";
  ctx.windows = windows();
  ctx.frontend = {"dist/app", "http://localhost:5173"};
  ctx.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
  ctx.bundle.external_bin = {"binaries/fernhand"};
  ctx.plugins = Json::object();
  // The names in double braces stay in the address as literal text; nothing here fills them in.
  // The scheme is added here, so the host setting must come without one.
  ctx.plugins["updater"] =
      Json{{"endpoints", Json::array({"https://" + std::string(build::kUpdateHost) +
                                      "/talvero/update/{{target}}/{{arch}}/{{current_version}}"})},
           {"pubkey", std::string(build::kUpdatePubkey)},
           {"windows", {{"installMode", "quiet"}}}};
  ctx.capabilities = capabilities();
  ctx.permissions = resolve_capabilities(
      ctx.capabilities, Json{{"allow", Json::array({Json{{"event", "runtime:transcript"}}})},
                             {"deny", Json::array()}});
  ctx.assets = std::move(assets);
  ctx.default_window_icon = default_icon();
  return ctx;
}

namespace {

// Shared between run_context_creation and its thread. An empty context after the join is the sign
// of failure, not the panic text, which may itself be empty.
struct CreationJob {
  std::shared_ptr<const EmbeddedAssets> assets;
  std::function<AppContext(std::shared_ptr<const EmbeddedAssets>)> generate;
  std::optional<AppContext> context;
  std::string panic;
};

void* create_context(void* arg) {
  auto* job = static_cast<CreationJob*>(arg);
  // The 15 characters and the closing NUL just fit Linux's limit of 16 bytes; a longer name would
  // be refused.
  pthread_setname_np(pthread_self(), "talvero-context");
  // An exception leaving a thread's start function would end the process, so it is kept as text
  // for the waiting caller.
  try {
    job->context = job->generate(job->assets);
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown exception";
  }
  return nullptr;
}

}  // namespace

Result<AppContext, ContextCreationError> run_context_creation(
    std::shared_ptr<const EmbeddedAssets> assets,
    std::function<AppContext(std::shared_ptr<const EmbeddedAssets>)> generate) {
  CreationJob job{std::move(assets), std::move(generate), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  // 8388608 is 8 * 1024 * 1024. If the size is refused, the second call is skipped and no thread
  // runs on a smaller stack.
  bool started = pthread_attr_setstacksize(&attr, 8388608) == 0 &&
                 pthread_create(&thread, &attr, create_context, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    return err(ContextCreationError{ContextCreationError::Kind::kNoThread,
                                    "unable to create thread with 8MiB stack"});
  }
  // The job lives in this frame, so it must not be left or read before the thread has ended.
  pthread_join(thread, nullptr);
  if (!job.context) {
    return err(ContextCreationError{ContextCreationError::Kind::kPanicked,
                                    "the generated application context panicked during "
                                    "creation: " +
                                        job.panic});
  }
  return std::move(*job.context);
}

std::string_view update_host() { return build::kUpdateHost; }
std::string_view update_pubkey() { return build::kUpdatePubkey; }

}  // namespace talvero::context
