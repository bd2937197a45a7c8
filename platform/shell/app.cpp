/*
 * Gives application code a handle on the running shell by forwarding each call to a shared Core or
 * to that core's backend. The handle keeps no state besides the shared pointer, so copies of it
 * act on the same application and keep its core alive.
 */
#include "talvero/platform/shell/app.h"

#include "shell/core.h"

namespace talvero::platform::shell {

App::App(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

const ShellConfig& App::config() const { return core_->config(); }

// The label is checked at the time of the call only; an unknown one gives nullopt instead of a
// Window.
std::optional<Window> App::get_window(std::string_view label) const {
  if (!core_->backend().has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (auto& label : core_->backend().window_labels()) out.emplace_back(core_, std::move(label));
  return out;
}

Result<std::vector<Monitor>, ShellError> App::available_monitors() const {
  return core_->backend().available_monitors();
}

Result<CursorPosition, ShellError> App::cursor_position() const {
  return core_->backend().cursor_position();
}

ShellStatus App::emit(std::string_view event, const Json& payload) const {
  // A bad name is turned down here, before the backend sees the event or its payload.
  if (!is_valid_event_name(event)) {
    return err(ShellError{"invalid event name: " + std::string(event)});
  }
  return core_->backend().deliver_event(event, payload);
}

ShellStatus App::create_tray(TrayConfig tray) const { return core_->create_tray(std::move(tray)); }

bool App::tray_connected() const { return core_->backend().tray_connected(); }

void App::run_on_main(std::function<void()> task) const { core_->backend().post(std::move(task)); }

void App::request_exit(int code) const { core_->request_exit(code); }

AsyncRuntime& App::async_runtime() const { return core_->async_runtime(); }

// Returns false and leaves the stored value alone when the type already has one, since the core
// inserts without replacing.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}

std::shared_ptr<void> App::state_erased(std::type_index type) const { return core_->state(type); }

}  // namespace talvero::platform::shell
