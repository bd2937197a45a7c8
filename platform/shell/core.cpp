/*
 * Routes page commands, tray events and window events to the application's handlers, and runs the
 * application from setup to shutdown. Commands and tray events are posted to the backend's loop,
 * while window events call their handlers directly. The mutex guards the managed values, window
 * handlers and tray; handlers are copied out under it and called after it is released, so they may
 * call back into the core.
 */
#include "shell/core.h"

#include <cstdio>
#include <utility>

namespace talvero::platform::shell::detail {

Core::Core(ShellConfig config, std::unique_ptr<Backend> backend, CommandHandler handler,
           SetupHook setup)
    : config_(std::move(config)),
      backend_(std::move(backend)),
      handler_(std::move(handler)),
      setup_(std::move(setup)) {}

void Core::invoke(InvokeRequest request, InvokeReply reply) {
  // Pages served from elsewhere get no command, whatever the transport let through.
  if (request.origin && !backend_->is_own_origin(*request.origin)) {
    reply(InvokeAnswer{false, Json("command refused: the calling page is not the application's")});
    return;
  }
  if (!backend_->has_window(request.window)) {
    reply(InvokeAnswer{false, Json(window_not_found(request.window).message)});
    return;
  }
  Responder responder(std::move(reply));
  // Copied because `request` is moved into the task within the same call, and the order in which
  // arguments are evaluated is not fixed.
  const std::string name = request.command;
  backend_->post_named(
      name, [self = shared_from_this(), request = std::move(request), responder]() mutable {
        // Only the arguments are moved; the command name is needed again for the not-found text.
        Invocation call(self->app(), request.window, request.command, std::move(request.args),
                        responder);
        bool handled = self->handler_ && self->handler_(call);
        // A handler that returns true may answer later through a copy of the responder. One that
        // returns false after answering gets no second reply.
        if (!handled && !responder.answered()) {
          responder.reject(Json(command_not_found_text(request.command)));
        }
      });
}

bool Core::permitted(std::string_view window, std::string_view shell_command) const {
  return config_.permissions.allows(window, shell_command);
}

template <typename Arg>
void Core::post_tray_event(const char* name,
                           std::function<void(App&, const Arg&)> TrayConfig::*handler, Arg arg) {
  backend_->post_named(name, [self = shared_from_this(), handler, arg = std::move(arg)] {
    std::function<void(App&, const Arg&)> call;
    {
      std::lock_guard lock(self->mu_);
      // The tray is looked up when the task runs, not when the event is posted, so an event
      // without a tray by then is dropped.
      if (self->tray_) call = (*self->tray_).*handler;
    }
    App a = self->app();
    if (call) call(a, arg);
  });
}

void Core::tray_menu_event(const std::string& item_id) {
  post_tray_event("tray menu", &TrayConfig::on_menu_event, item_id);
}

void Core::tray_icon_event(const TrayIconEvent& event) {
  post_tray_event("tray icon", &TrayConfig::on_icon_event, event);
}

void Core::tray_setup_failed(const ShellError& error) {
  post_tray_event("tray setup", &TrayConfig::on_setup_failed, error);
}

bool Core::window_event(const std::string& label, const WindowEvent& event) {
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mu_);
    auto it = window_handlers_.find(label);
    // Works on a copy, so a handler added during this event is first called for the next one.
    if (it != window_handlers_.end()) handlers = it->second;
  }
  for (const auto& h : handlers) h(event);
  // True tells the caller to keep the window open; for other kinds of event the result is false.
  return event.kind == WindowEvent::Kind::kCloseRequested && event.close_prevented();
}

ShellStatus Core::create_tray(TrayConfig tray) {
  {
    std::lock_guard lock(mu_);
    if (tray_) return err(ShellError{"a tray icon exists already"});
  }
  auto created = backend_->create_tray(tray);
  if (!created) return created;
  std::lock_guard lock(mu_);
  // Stored only after the backend succeeded, so a failed attempt leaves no tray behind and can be
  // repeated.
  tray_ = std::move(tray);
  return Unit{};
}

void Core::on_window_event(const std::string& label, WindowEventHandler handler) {
  std::lock_guard lock(mu_);
  window_handlers_[label].push_back(std::move(handler));
}

void Core::request_exit(int code) {
  bool expected = false;
  // The first request wins: request_exit(2) followed by request_exit(0) ends with 2. The code is
  // stored before quit() so that run() finds it once the loop ends.
  if (!exit_requested_.compare_exchange_strong(expected, true)) return;
  exit_code_ = code;
  backend_->quit();
}

bool Core::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  // emplace keeps an existing value and reports false for the second one of a type.
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> Core::state(std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

int Core::run() {
  if (setup_) {
    App a = app();
    auto done = setup_(a);
    if (!done) {
      std::fprintf(stderr, "[shell] setup hook failed: %s\n", done.error().message.c_str());
      // The loop is never entered after a failed setup, but the backend, started during the build,
      // still has to be shut down.
      backend_->shutdown();
      return 1;
    }
  }
  backend_->run_loop();
  backend_->shutdown();
  return exit_code_;
}

void Core::release() {
  // The contents are swapped into locals and destroyed at the end of the function, after the lock
  // is gone. Their destructors may call back into the core, which would deadlock on the mutex.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::map<std::string, std::vector<WindowEventHandler>, std::less<>> handlers;
  std::optional<TrayConfig> tray;
  {
    std::lock_guard lock(mu_);
    states.swap(states_);
    handlers.swap(window_handlers_);
    tray.swap(tray_);
  }
  handler_ = nullptr;
  setup_ = nullptr;
}

}  // namespace talvero::platform::shell::detail
