/*
 * Pastes a text into another program's window by running fernhand against one candidate window
 * after another. The candidates come from the window noted at the key press, the foreground and
 * the cursor; the text goes into a temporary file whose path each run is given. The first run that
 * exits with 0 ends the search, and a failure moves on to the next window unless the keyboard is
 * held elsewhere. Success and failure both end in a PasteReport and matching lines on stderr and
 * in the session log. The caller may hang a wait into the road, which is over before the first
 * attempt and before the road logs anything.
 */
#include "talvero/engine/paste/paste_road.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "stderr_log.h"
#include "talvero/common/text.h"
#include "talvero/engine/duration_text.h"
#include "talvero/engine/temp_file.h"
#include "talvero/store/session_log.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;

// Used for fernhand's argument as well as for the log and the report, so that these name the
// method that was really asked for.
constexpr std::string_view kMethod = "ctrl+v";

// The attempt that took the paste.
struct Pasted {
  Hwnd window = 0;
  std::string detail;  // fernhand's result line
};

bool listed(std::span<const Hwnd> windows, Hwnd window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

// A failed attempt: its detail, and whether the next candidate could fare better.
struct Missed {
  std::string detail;
  bool try_next = true;
};

// One fernhand run against the window.
Result<std::string, Missed> attempt(Hwnd window, const fs::path& helper, const fs::path& text_file,
                                    PasteRoadEnv& env) {
  // Asked again right before the run, since a window may have closed after the candidates were
  // collected or while an earlier attempt ran. A closed window costs no process.
  if (!env.desktop.is_window(window)) return err(Missed{fmt::format("{}: not a window", window)});
  platform::Command command{.program = helper.string(),
                            .args = {fmt::format("--hwnd={}", window),
                                     fmt::format("--method={}", kMethod), text_file.string()}};
  auto run = run_paste_helper(env.spawner, std::move(command), env.clock);
  // Only exit code 0 counts as pasted; the trimmed output then becomes the detail in the log.
  if (run && run->code == 0) return std::string(text::trim(run->std_out));
  if (run) {
    // A grab of the keyboard takes the keys of every window alike.
    return err(Missed{fmt::format("{}: exit={} {}", window, run->code, text::trim(run->std_err)),
                      run->code != kPasteHelperKeyboardHeld});
  }
  // A hang gets a stderr line of its own, because its detail is lost from the report when a later
  // candidate takes the paste or fails in another way.
  if (run.error().kind == PasteError::Kind::kTimedOut) {
    const std::string after = format_duration(run.error().after);
    log_stderr(
        fmt::format("[paste] fernhand hung against hwnd={}, killed after {}", window, after));
    return err(Missed{fmt::format("{}: timed out after {}", window, after)});
  }
  return err(Missed{fmt::format("{}: {}", window, run.error().text())});
}

// Every candidate in turn until one takes the paste or none could; else `Exited` -1 with the
// last detail.
Result<Pasted, PasteError> try_candidates(std::span<const Hwnd> candidates, const fs::path& helper,
                                          const fs::path& text_file, PasteRoadEnv& env) {
  std::string last_detail;
  for (Hwnd window : candidates) {
    auto attempted = attempt(window, helper, text_file, env);
    if (attempted) return Pasted{window, std::move(*attempted)};
    last_detail = std::move(attempted.error().detail);
    if (!attempted.error().try_next) break;
  }
  // The -1 marks a failure of the whole road, while the real exit code sits in the detail, as in
  // "fernhand exited -1: 202: exit=1 ...". The caller has ruled out an empty list, so there is a
  // last detail to report.
  return err(PasteError::exited(-1, std::move(last_detail)));
}

PasteReport report_success(const Pasted& pasted, std::size_t chars, std::uint64_t paste_ms,
                           PasteTargets& desktop) {
  // The owner may be unknown, and stderr and the report word that differently: "unbekannt" and
  // "unbekannte Anwendung".
  std::optional<std::string> owner = desktop.owner_program_name(pasted.window);
  log_stderr(fmt::format("[runtime] paste OK hwnd={} app={} method={} chars={} detail={}",
                         pasted.window, owner.value_or("unbekannt"), kMethod, chars,
                         pasted.detail));
  std::string detail = fmt::format("eingefuegt in {} ({} Zeichen, {})",
                                   owner.value_or("unbekannte Anwendung"), chars, kMethod);
  // Has to come before the return, which moves the text out of detail.
  store::write_log_line("paste", detail);
  return PasteReport{
      .ok = true, .detail = std::move(detail), .window = pasted.window, .paste_ms = paste_ms};
}

PasteReport report_failure(const PasteError& error, std::uint64_t paste_ms) {
  std::string text = error.text();
  log_stderr(fmt::format("[runtime] paste FAIL: {}", text));
  store::write_log_line("paste", fmt::format("fehlgeschlagen: {}", text));
  return PasteReport{
      .ok = false, .detail = std::move(text), .window = std::nullopt, .paste_ms = paste_ms};
}

}  // namespace

std::vector<Hwnd> paste_candidates(std::optional<Hwnd> press_target, PasteTargets& desktop,
                                   std::span<const Hwnd> own_windows) {
  std::vector<Hwnd> candidates;
  // Drops missing windows, handle 0, the program's own windows and repeats. The first mention
  // keeps its place: with 7, 7 and 3 and no own windows the result is {7, 3}.
  auto keep = [&](std::optional<Hwnd> window) {
    if (!window || *window == 0 || listed(own_windows, *window) || listed(candidates, *window)) {
      return;
    }
    candidates.push_back(*window);
  };
  // The order is the priority: the window noted at the press comes first, then the foreground,
  // then whatever lies under the cursor.
  keep(press_target);
  keep(desktop.foreground_root_window());
  keep(desktop.window_under_cursor());
  return candidates;
}

PasteReport paste_into_target(std::string_view text, std::optional<Hwnd> press_target,
                              std::span<const Hwnd> own_windows, PasteRoadEnv& env) {
  const MonoTime start = env.clock.mono_now();
  std::chrono::nanoseconds waited{0};
  // Runs the caller's wait at most once. The callback is swapped for an empty one before it is
  // called, so a second settle returns at once and leaves the measured wait as it is.
  auto settle = [&] {
    if (!env.before_attempts) return;
    const MonoTime asked = env.clock.mono_now();
    std::exchange(env.before_attempts, nullptr)();
    waited = env.clock.mono_now() - asked;
  };
  // Removed when the road returns, whatever the outcome.
  std::optional<TempFile> text_file;
  // The steps sit in a lambda so that each early return still passes through the settle, the
  // timing and the report below. The helper is looked up first; without it neither the desktop is
  // asked nor a file created.
  Result<Pasted, PasteError> pasted = [&]() -> Result<Pasted, PasteError> {
    auto helper = env.locate_helper();
    if (!helper) return err(std::move(helper.error()));
    std::vector<Hwnd> candidates = paste_candidates(press_target, env.desktop, own_windows);
    if (candidates.empty()) return err(PasteError::no_target());
    auto created = TempFile::create("talvero-paste-", ".txt");
    if (!created) return err(PasteError::temp_file(std::move(created.error())));
    text_file.emplace(std::move(*created));
    // The file is closed before fernhand starts, because fernhand opens it by its path and must
    // find the complete text.
    if (auto written = text_file->write_and_close(text); !written) {
      return err(PasteError::temp_file(std::move(written.error())));
    }
    settle();
    return try_candidates(candidates, *helper, text_file->path(), env);
  }();
  // Does the waiting for a road that failed before its first attempt; after an attempt it has no
  // effect. It must stay ahead of the reports, which write the log lines.
  settle();
  // The wait is taken out again: 530 ms on the clock with 500 ms of waiting are reported as 30.
  const auto paste_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(env.clock.mono_now() - start - waited)
          .count());

  if (!pasted) return report_failure(pasted.error(), paste_ms);
  // Characters are counted, not bytes: "Grüße" is 5 characters in 7 bytes of UTF-8.
  return report_success(*pasted, text::scalar_count(text), paste_ms, env.desktop);
}

}  // namespace talvero::engine
