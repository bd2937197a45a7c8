// The running engine's commands: its start status, its dictation state and the hotkeys. The
// last two take the engine's context ("rt"), which exists only once the engine has started.
#include <memory>
#include <optional>
#include <string>

#include "command_table.h"
#include "talvero/engine/hotkey/hotkey_poll.h"
#include "talvero/engine/runtime/runtime_context.h"
#include "talvero/engine/runtime/runtime_start_status.h"
#include "talvero/engine/runtime/runtime_state.h"

namespace talvero::shell {

namespace {

using engine::RuntimeContext;

void runtime_start_status(Invocation& c) {
  c.resolve(engine::runtime_start_status_json(engine::read_runtime_start_status()));
}

void runtime_state(Invocation& c) {
  std::shared_ptr<RuntimeContext> rt;
  if (!take(c, c.state<RuntimeContext>("rt"), rt)) return;
  c.resolve(Json(engine::runtime_state_text(rt->state->get())));
}

void hotkeys_apply(Invocation& c) {
  std::shared_ptr<RuntimeContext> rt;
  std::optional<std::string> record, correct;
  if (!take(c, c.state<RuntimeContext>("rt"), rt) ||
      !take(c, c.optional_text_arg("recordHotkey"), record) ||
      !take(c, c.optional_text_arg("correctHotkey"), correct)) {
    return;
  }
  answer(c, engine::hotkeys_apply(*rt->hotkeys, record, correct));
}

}  // namespace

void add_runtime_commands(CommandTable& table) {
  table.insert({
      {"runtime_start_status", runtime_start_status},
      {"runtime_state", runtime_state},
      {"hotkeys_apply", hotkeys_apply},
  });
}

}  // namespace talvero::shell
