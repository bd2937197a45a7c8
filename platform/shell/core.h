// The shell core behind App, Window and Application: routing of page calls, permissions,
// managed state, window-event handlers, the tray's handlers and the exit request. Internal to
// the shell; backends see it as a BackendHost.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "talvero/platform/shell/async_runtime.h"
#include "talvero/platform/shell/backend.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/platform/shell/config.h"

namespace talvero::platform::shell::detail {

class Core : public BackendHost, public std::enable_shared_from_this<Core> {
 public:
  Core(ShellConfig config, std::unique_ptr<Backend> backend, CommandHandler handler,
       SetupHook setup);

  // BackendHost
  const ShellConfig& config() const override { return config_; }
  void invoke(InvokeRequest request, InvokeReply reply) override;
  bool permitted(std::string_view window, std::string_view shell_command) const override;
  void tray_menu_event(const std::string& item_id) override;
  void tray_icon_event(const TrayIconEvent& event) override;
  void tray_setup_failed(const ShellError& error) override;
  bool window_event(const std::string& label, const WindowEvent& event) override;

  Backend& backend() { return *backend_; }
  const Backend& backend() const { return *backend_; }

  ShellStatus create_tray(TrayConfig tray);
  void on_window_event(const std::string& label, WindowEventHandler handler);
  void request_exit(int code);
  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;
  AsyncRuntime& async_runtime() { return async_; }

  ShellStatus start_backend() { return backend_->start(*this); }
  // Add-ons live as long as the application.
  void keep_plugins(std::vector<std::unique_ptr<Plugin>> plugins) { plugins_ = std::move(plugins); }
  int run();
  // Drops the handlers and managed values, which may hold handles of the application.
  void release();

 private:
  App app() { return App(shared_from_this()); }
  // Runs the tray's `handler` on the loop with `arg`, if a tray with that handler is set by then.
  template <typename Arg>
  void post_tray_event(const char* name, std::function<void(App&, const Arg&)> TrayConfig::*handler,
                       Arg arg);

  ShellConfig config_;
  std::unique_ptr<Backend> backend_;
  CommandHandler handler_;
  SetupHook setup_;
  AsyncRuntime async_;
  std::vector<std::unique_ptr<Plugin>> plugins_;

  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::map<std::string, std::vector<WindowEventHandler>, std::less<>> window_handlers_;
  std::optional<TrayConfig> tray_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace talvero::platform::shell::detail
