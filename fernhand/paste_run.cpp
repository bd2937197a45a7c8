#include "paste_run.h"

#include <fmt/format.h>

#include "activation.h"
#include "clipboard.h"
#include "keyboard_wait.h"
#include "paste_args.h"
#include "paste_input.h"
#include "text_encoding.h"
#include "text_file.h"

namespace talvero::fernhand {

namespace {

int fail(const PasteEnv& env, std::string_view text, int code = 1) {
  *env.err << "paste: error: " << text << '\n' << std::flush;
  return code;
}

int succeed(const PasteEnv& env, const std::string& line) {
  *env.out << line << '\n' << std::flush;
  return 0;
}

// The paste keys once the keyboard is free, delivered to the program of `target` (a top-level
// window); 0 or the exit code of the failure it reported.
int send_keys(platform::PasteDesktop& desktop, platform::Hwnd target, PasteKeys keys,
              const PasteEnv& env) {
  if (auto free = wait_for_free_keyboard(desktop, target, env); !free) {
    return fail(env, free.error(), kExitKeyboardHeld);
  }
  Result<platform::KeyDelivery, std::string> sent = send_paste_keys(desktop, keys, target);
  if (!sent) return fail(env, sent.error());
  switch (*sent) {
    case platform::KeyDelivery::kTarget:
      return 0;
    case platform::KeyDelivery::kElsewhere:
      // A grab that came and went took them: any other window would meet it alike.
      return fail(env, "paste keys went to another client", kExitKeyboardHeld);
    case platform::KeyDelivery::kNowhere:
      break;
  }
  return fail(env, "paste keys did not reach the target");
}

int click(platform::PasteDesktop& desktop, const PasteEnv& env) {
  auto sent = send_right_click(desktop);
  return sent ? 0 : fail(env, sent.error());
}

}  // namespace

int run_paste(std::span<const std::string> argv, platform::PasteDesktop& desktop,
              const PasteEnv& env) {
  Result<PasteArgs, std::string> args = parse_paste_args(argv);
  if (!args) return fail(env, args.error());

  env.debug_step("read_text:start");
  Result<std::string, std::string> text = read_text_file(args->text_file);
  if (!text) return fail(env, "read text file failed: " + text.error());
  std::size_t chars = scalar_count(*text);

  // The keys the target takes; for xterm's Shift+Insert the text goes to PRIMARY as well.
  PasteKeys keys = PasteKeys::kCtrlV;
  if (!args->clipboard_only && args->method == PasteMethod::CtrlV && args->hwnd != 0) {
    platform::Hwnd top = desktop.get_ancestor(args->hwnd, platform::kGaRoot);
    keys = paste_keys_for_class(desktop.get_class_name(top != 0 ? top : args->hwnd));
  }

  env.debug_step("clipboard:start");
  if (auto set = set_clipboard_text(desktop, to_utf16(*text), env, keys == PasteKeys::kShiftInsert);
      !set) {
    return fail(env, set.error());
  }
  if (args->clipboard_only) {
    env.debug_step("done");
    return succeed(env, fmt::format("paste: clipboard-only chars={}", chars));
  }

  env.debug_step("activate:start");
  Result<Activation, std::string> activated = activate_target_window(desktop, args->hwnd, env);
  if (!activated) return fail(env, activated.error());
  env.debug_step("sendinput:start");
  int code = args->method == PasteMethod::CtrlV ? send_keys(desktop, activated->top, keys, env)
                                                : click(desktop, env);
  // The user went on in another window meanwhile: the focus goes back there, where that takes
  // no input from the target.
  if (desktop.input_stays_after_focus_change()) {
    return_focus(desktop, activated->previous_focus, env);
  }
  if (code != 0) return code;
  env.debug_step("done");
  return succeed(env, fmt::format("paste: ok hwnd={} chars={} method={}", args->hwnd, chars,
                                  paste_method_name(args->method)));
}

}  // namespace talvero::fernhand
