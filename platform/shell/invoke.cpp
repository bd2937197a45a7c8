/*
 * Carries one page command from its arguments to its single reply. A handler reads typed arguments
 * from the Invocation and answers through a Responder, whose copies share one state, so the answer
 * can come later and from another thread. Argument errors are returned as text naming the key and
 * the command, for the handler to pass on.
 */
#include "talvero/platform/shell/invoke.h"

#include <fmt/format.h>

#include <mutex>

namespace talvero::platform::shell {

// Shared by the copies of a Responder. When the last copy goes without an answer, the destructor
// replies with nullopt, so the caller is not left waiting.
struct Responder::State {
  std::mutex mu;
  InvokeReply reply;
  bool answered = false;

  ~State() {
    // No lock is needed: the destructor runs when no other owner is left.
    if (!answered && reply) reply(std::nullopt);
  }
};

Responder::Responder(InvokeReply reply) : state_(std::make_shared<State>()) {
  state_->reply = std::move(reply);
}

void Responder::send(InvokeAnswer answer) const {
  InvokeReply reply;
  {
    std::lock_guard lock(state_->mu);
    // The first answer wins and later ones are dropped silently.
    if (state_->answered) return;
    state_->answered = true;
    // Moved out under the lock but called after it, so the callback may ask answered() without
    // deadlocking. The move also frees what the callback holds once it has run.
    reply = std::move(state_->reply);
  }
  if (reply) reply(std::move(answer));
}

void Responder::resolve(Json value) const { send(InvokeAnswer{true, std::move(value)}); }

void Responder::resolve_json_text(std::string json) const {
  // The text travels as it is, without being parsed here; malformed JSON shows up only when
  // someone parses it.
  send(InvokeAnswer{true, nullptr, std::move(json)});
}

void Responder::resolve_made(InvokeAnswer::Source source,
                             std::function<InvokeAnswer()> make) const {
  // `make` is stored, not called, so the cost of building the answer falls on whoever needs it.
  send(InvokeAnswer{true, nullptr, std::nullopt, std::move(source), std::move(make)});
}

void Responder::reject(Json error) const { send(InvokeAnswer{false, std::move(error)}); }

bool Responder::answered() const {
  std::lock_guard lock(state_->mu);
  return state_->answered;
}

// Calls `make` if there is one, otherwise hands the answer through.
InvokeAnswer made(InvokeAnswer answer) { return answer.make ? answer.make() : std::move(answer); }

Json InvokeAnswer::parsed_value() const {
  // The sources are tried in order: a deferred answer first, then text, then the plain value,
  // which is merely null in the other two cases.
  if (make) return make().parsed_value();
  if (!value_text) return value;
  auto parsed = parse_json_strict(*value_text);
  return parsed ? std::move(parsed).value() : Json(Json::value_t::discarded);  // equals nothing
}

Invocation::Invocation(App app, std::string window, std::string command, Json args,
                       Responder responder)
    : app_(std::move(app)),
      window_(std::move(window)),
      command_(std::move(command)),
      args_(std::move(args)),
      responder_(std::move(responder)) {}

namespace {

std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    // Signed, unsigned and floating-point values are separate types in the JSON library, and all
    // end up here.
    default:
      return "a number";
  }
}

}  // namespace

// Finds an argument without copying it. The pointer leads into args_, so it must not outlive the
// Invocation. Arguments that are not an object are an error even for an optional key.
Result<const Json*, ShellError> Invocation::member(std::string_view key, bool required) const {
  if (!args_.is_object()) {
    return err(
        ShellError{fmt::format("invalid args `{}` for command `{}`: the arguments are {}, "
                               "expected an object",
                               key, command_, type_name(args_))});
  }
  auto it = args_.find(key);
  if (it == args_.end()) {
    // Success with a null pointer means that the optional key is absent; callers must test for it
    // before dereferencing.
    if (!required) return static_cast<const Json*>(nullptr);
    return err(
        ShellError{fmt::format("invalid args `{}` for command `{}`: command {} missing "
                               "required key {}",
                               key, command_, command_, key)});
  }
  return &*it;
}

namespace {
ShellError wrong_type(std::string_view command, std::string_view key, const Json& v,
                      std::string_view expected) {
  return ShellError{fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}",
                                key, command, type_name(v), expected)};
}
}  // namespace

Result<std::string, ShellError> Invocation::text_arg(std::string_view key) const {
  auto m = member(key, true);
  if (!m) return err(std::move(m).error());
  // Nothing is converted: the number 5 fails with "invalid type: a number, expected a string".
  if (!(*m)->is_string()) return err(wrong_type(command_, key, **m, "a string"));
  return (*m)->get<std::string>();
}

Result<std::optional<std::string>, ShellError> Invocation::optional_text_arg(
    std::string_view key) const {
  auto m = member(key, false);
  if (!m) return err(std::move(m).error());
  // An absent key and an explicit null both give an empty optional, while "" gives a present,
  // empty string. The pointer test has to come first.
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>();
  if (!(*m)->is_string()) return err(wrong_type(command_, key, **m, "a string or null"));
  return std::optional<std::string>((*m)->get<std::string>());
}

Result<bool, ShellError> Invocation::bool_arg(std::string_view key) const {
  auto m = member(key, true);
  if (!m) return err(std::move(m).error());
  if (!(*m)->is_boolean()) return err(wrong_type(command_, key, **m, "a boolean"));
  return (*m)->get<bool>();
}

Result<Json, ShellError> Invocation::json_arg(std::string_view key) const {
  auto m = member(key, true);
  if (!m) return err(std::move(m).error());
  // Returns a copy of whatever is there, null included; only a missing key fails.
  return **m;
}

ShellError Invocation::state_error(std::string_view arg_name) const {
  return ShellError{
      fmt::format("state not managed for field `{}` on command `{}`", arg_name, command_)};
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace talvero::platform::shell
