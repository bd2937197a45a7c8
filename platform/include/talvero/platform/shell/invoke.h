// A command call from a page, as the shell hands it to the program's command handler.
//
// The handler runs on the shell's event-loop thread. It answers through the responder exactly
// once, now or later from any thread (the responder may be copied into a task); later answers
// are dropped. A handler that does not know the command returns false without answering, and
// the shell answers with its own not-found error. The argument and state helpers fail with the
// shell's own error texts, which name the command and the key or state; a handler answers such
// a failure with `reject_with` and does nothing else.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "talvero/common/json.h"
#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/types.h"

namespace talvero::platform::shell {

// What went back to the page: ok with a value, or an error value. A large success may come as
// its compact JSON text instead, written by the program itself (never text from outside), so
// that it is written straight from its source without a Json tree in between.
struct InvokeAnswer {
  bool ok = true;
  Json value;
  // When set, the value as that text (UTF-8), and `value` is null.
  std::optional<std::string> value_text = std::nullopt;
  // With `value_text`, what it was made from: the answers of one command (`family`) under the
  // same non-empty `identity` have the same value, so a backend may keep what it wrote for one
  // and send that again in place of the text. An empty identity tells that nothing kept for the
  // command holds any more.
  struct Source {
    std::string family;
    std::string identity;
  };
  std::optional<Source> source = std::nullopt;
  // With `source` and nothing else: the answer is made only when it must be written, by `make`
  // (on the thread that writes it); a backend that kept what it wrote for that source sends that
  // instead and never calls it.
  std::function<InvokeAnswer()> make = nullptr;

  // The value in either form (made first when it is made later).
  Json parsed_value() const;
  // The same outcome and value, whichever form each came in.
  friend bool operator==(const InvokeAnswer& a, const InvokeAnswer& b) {
    return a.ok == b.ok && a.parsed_value() == b.parsed_value();
  }
};

// The answer in full: the one `make` gives now, or the answer itself. A backend that keeps no
// answers makes each where it receives it, on the command's thread.
InvokeAnswer made(InvokeAnswer answer);

// Receives the one answer; nullopt when every responder was dropped without answering.
using InvokeReply = std::function<void(std::optional<InvokeAnswer>)>;

class Responder {
 public:
  explicit Responder(InvokeReply reply);

  void resolve(Json value) const;
  // `json` must be one valid JSON value as the program's own writers write it.
  void resolve_json_text(std::string json) const;
  // An answer made from `source` by `make` when it is written (see InvokeAnswer::make).
  void resolve_made(InvokeAnswer::Source source, std::function<InvokeAnswer()> make) const;
  void reject(Json error) const;
  bool answered() const;

 private:
  void send(InvokeAnswer answer) const;
  struct State;
  std::shared_ptr<State> state_;
};

class Invocation {
 public:
  Invocation(App app, std::string window, std::string command, Json args, Responder responder);

  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  const std::string& window_label() const { return window_; }
  App& app() { return app_; }
  // The calling window; nullopt only when it was closed meanwhile.
  std::optional<Window> window() const { return app_.get_window(window_); }
  const Responder& responder() const { return responder_; }

  void resolve(Json value) const { responder_.resolve(std::move(value)); }
  void resolve_json_text(std::string json) const { responder_.resolve_json_text(std::move(json)); }
  // An answer of this command made from `identity` (see InvokeAnswer::source), by `make` when it
  // is written.
  void resolve_made(std::string identity, std::function<InvokeAnswer()> make) const {
    responder_.resolve_made(InvokeAnswer::Source{command_, std::move(identity)}, std::move(make));
  }
  void reject(Json error) const { responder_.reject(std::move(error)); }
  void reject_with(const ShellError& e) const { responder_.reject(Json(e.message)); }

  // A member that must be a string.
  Result<std::string, ShellError> text_arg(std::string_view key) const;
  // Absent or null: nullopt; a string: its value; anything else fails.
  Result<std::optional<std::string>, ShellError> optional_text_arg(std::string_view key) const;
  Result<bool, ShellError> bool_arg(std::string_view key) const;
  // Any JSON value, which must be present.
  Result<Json, ShellError> json_arg(std::string_view key) const;

  // The managed state of type T; `arg_name` appears only in the error text.
  template <typename T>
  Result<std::shared_ptr<T>, ShellError> state(std::string_view arg_name) const {
    auto s = app_.state<T>();
    if (!s) return err(state_error(arg_name));
    return s;
  }

 private:
  ShellError state_error(std::string_view arg_name) const;
  Result<const Json*, ShellError> member(std::string_view key, bool required) const;

  App app_;
  std::string window_;
  std::string command_;
  Json args_;
  Responder responder_;
};

// True when the handler took the call; false lets the shell answer "not found".
using CommandHandler = std::function<bool(Invocation&)>;

// The shell's not-found error text for a command name.
std::string command_not_found_text(std::string_view command);

}  // namespace talvero::platform::shell
