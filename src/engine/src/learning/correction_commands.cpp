/*
 * Carries out the correction window's commands: reading back the last text, applying an edited one
 * and hiding the window. Applying runs through log, clipboard, learning, rule refresh, event and
 * hide in that order, and a failing step is noted rather than ending the run, so the text is still
 * offered to the clipboard when the log cannot be written. The log entry has to come before the
 * refresh, which reads the log again.
 */
#include "talvero/engine/learning/correction_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "stderr_log.h"
#include "talvero/common/text.h"
#include "talvero/engine/learning/corrections.h"
#include "talvero/engine/learning/learned_rules.h"
#include "talvero/store/session_log.h"

namespace talvero::engine {
namespace {

constexpr std::string_view kOnClipboard = "Im Clipboard — Strg+Z + Strg+V im Ziel";
constexpr std::string_view kClipboardFailed = "Clipboard-Fehler, Text manuell kopieren";

struct ApplyOutcome {
  bool logged = false;
  bool clipboard_ok = false;
  std::vector<std::string> learned;
  bool learning_failed = false;
};

// The window's sentence. What could not be stored is said before the clipboard's state, so a
// failure never reads like "Gelernt: …" or a plain success.
std::string correction_message(const ApplyOutcome& o) {
  std::vector<std::string> head;
  if (!o.learned.empty()) head.push_back(fmt::format("Gelernt: {}", fmt::join(o.learned, ", ")));
  if (!o.logged) head.emplace_back("Korrektur nicht gespeichert");
  if (o.learning_failed) head.emplace_back("Lernen fehlgeschlagen");
  std::string_view clipboard = o.clipboard_ok ? kOnClipboard : kClipboardFailed;
  // An empty head means the correction was logged, learning did not fail and no word was learned.
  // "Korrektur geloggt" is therefore true here, and is said only when the clipboard failed.
  if (head.empty()) {
    return o.clipboard_ok ? std::string(clipboard)
                          : fmt::format("Korrektur geloggt — {}", clipboard);
  }
  return fmt::format("{} · {}", fmt::join(head, " · "), clipboard);
}

// True if either way took the text. The direct writer is tried only after the handoff failed, so a
// successful handoff is not followed by a second write.
bool place_on_clipboard(std::string_view corrected, CorrectionServices& services) {
  auto handed = services.handoff.place_private(corrected);
  if (handed) return true;
  log_stderr(fmt::format("[correction] fernhand clipboard failed: {} — direkter Weg",
                         handed.error().text()));
  return services.clipboard.set_unicode_text(corrected).ok();
}

// Best effort: a missing window or a failed hide does not change the result of the correction.
void hide_window(DesktopWindows& windows) {
  if (auto window = windows.find_window(kCorrectionWindow)) (void)window->hide();
}

Json apply_result(bool changed, const std::vector<std::string>& learned, bool clipboard_ok,
                  std::string message) {
  return Json{{"changed", changed},
              {"learned_words", learned},
              {"clipboard_ok", clipboard_ok},
              {"message", std::move(message)}};
}

}  // namespace

store::CommandResult correction_get_last(const CorrectionState& state) {
  auto text = state.read_last_text();
  return text ? Json(std::move(*text)) : Json(nullptr);
}

store::CommandResult correction_apply(CorrectionState& state, std::string_view original,
                                      std::string_view corrected, CorrectionServices& services) {
  // Blankness is judged on the trimmed text but equality on the exact one: "a" to "a " is a
  // change, "a" to "  " is not. The false clipboard_ok here means nothing was attempted.
  if (text::trim(corrected).empty() || corrected == original) {
    hide_window(services.windows);
    return apply_result(false, {}, false, "Keine Änderung — nichts geloggt");
  }

  ApplyOutcome outcome;
  auto logged = log_correction(original, corrected);
  outcome.logged = logged.ok();
  if (!logged) log_stderr(fmt::format("[correction] log failed: {}", logged.error()));

  outcome.clipboard_ok = place_on_clipboard(corrected, services);

  auto learned = learn_from_correction(original, corrected);
  if (learned) {
    outcome.learned = std::move(*learned);
  } else {
    // outcome.learned stays empty on this path, so neither the message nor learned_words names a
    // word that was not stored.
    outcome.learning_failed = true;
  }
  std::string message = correction_message(outcome);

  // A failed refresh goes to the log alone; the correction still counts as applied and the
  // window's message does not mention it.
  if (auto refreshed = refresh_learned_rules(state); !refreshed) {
    store::write_log_line(
        "correction", fmt::format("learned rules could not be refreshed: {}", refreshed.error()));
  }
  // Sent for every changed pair, even when no word was learned or learning failed.
  services.events.emit("profile:changed", Json(nullptr));
  hide_window(services.windows);
  return apply_result(true, outcome.learned, outcome.clipboard_ok, std::move(message));
}

// Unlike hide_window, this passes a failed hide on as the command's error. A window that does not
// exist counts as hidden.
store::CommandResult correction_hide(DesktopWindows& windows) {
  auto window = windows.find_window(kCorrectionWindow);
  if (!window) return Json(nullptr);
  if (auto hidden = window->hide(); !hidden) return err(Json(hidden.error()));
  return Json(nullptr);
}

}  // namespace talvero::engine
