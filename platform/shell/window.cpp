/*
 * A handle to one window, made of the shared core and the window's label. Each operation passes
 * the label to the core's backend and returns the answer unchanged, so no window state is kept
 * here and every query asks anew. Event handlers go to the core itself, not to the backend.
 */
#include "talvero/platform/shell/window.h"

#include "shell/core.h"
#include "talvero/platform/shell/app.h"

namespace talvero::platform::shell {

// The shared pointer keeps the core alive as long as the handle exists, and must not be null,
// since the operations use it unchecked. The label is not looked up here, so making a handle does
// not prove that the window exists.
Window::Window(std::shared_ptr<detail::Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

App Window::app() const { return App(core_); }

ShellStatus Window::show() const { return core_->backend().show(label_); }
ShellStatus Window::hide() const { return core_->backend().hide(label_); }
ShellStatus Window::set_focus() const { return core_->backend().set_focus(label_); }
ShellStatus Window::minimize() const { return core_->backend().minimize(label_); }
ShellStatus Window::unminimize() const { return core_->backend().unminimize(label_); }
ShellStatus Window::start_dragging() const { return core_->backend().start_dragging(label_); }
ShellStatus Window::set_always_on_top(bool on) const {
  return core_->backend().set_always_on_top(label_, on);
}
// The argument's type selects physical or logical units; both are passed on without scaling.
ShellStatus Window::set_position(PhysicalPosition position) const {
  return core_->backend().set_position(label_, position);
}
ShellStatus Window::set_position(LogicalPosition position) const {
  return core_->backend().set_position(label_, position);
}
ShellStatus Window::set_size(LogicalSize size) const {
  return core_->backend().set_size(label_, size);
}

Result<WindowState, ShellError> Window::state() const {
  return core_->backend().window_state(label_);
}

Result<bool, ShellError> Window::is_visible() const { return core_->backend().is_visible(label_); }
Result<bool, ShellError> Window::is_minimized() const {
  return core_->backend().is_minimized(label_);
}
Result<bool, ShellError> Window::is_focused() const { return core_->backend().is_focused(label_); }
Result<PhysicalPosition, ShellError> Window::outer_position() const {
  return core_->backend().outer_position(label_);
}
Result<PhysicalSize, ShellError> Window::outer_size() const {
  return core_->backend().outer_size(label_);
}
Result<double, ShellError> Window::scale_factor() const {
  return core_->backend().scale_factor(label_);
}
Result<std::int64_t, ShellError> Window::native_handle() const {
  return core_->backend().native_handle(label_);
}

// The handler is stored with the core under the label, not in this object, which is why the method
// can be const.
void Window::on_window_event(WindowEventHandler handler) const {
  core_->on_window_event(label_, std::move(handler));
}

}  // namespace talvero::platform::shell
