/*
 * Watches the keyboard for a record combination that is held and a correction combination that is
 * struck, and reports changes through callbacks. The poll loop waits for key activity and calls
 * tick, which skips a reading that could report nothing and otherwise lets poll_once compare the
 * keys with the combinations. The callbacks built here send events to a channel; the press also
 * notes its target window and the correction toggles a window. Combinations can be replaced while
 * the loop runs, so they are guarded by mutexes and a change forces a fresh reading.
 */
#include "talvero/engine/hotkey/hotkey_poll.h"

#include <fmt/format.h>

#include "stderr_log.h"
#include "talvero/common/text.h"
#include "talvero/common/thread.h"
#include "talvero/store/data_file_error.h"
#include "talvero/store/paths.h"
#include "talvero/store/settings.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;
constexpr auto kPressSpacing = 250ms;

std::string window_text(const std::optional<Hwnd>& w) {
  return w ? fmt::format("Some({})", *w) : std::string("None");
}

}  // namespace

// The last press is set 500 ms back, more than the 250 ms spacing, so a press on the very first
// tick counts.
HotkeyState::HotkeyState(HotkeyCallbacks callbacks, HotkeyCombo record, HotkeyCombo correction,
                         MonoTime now)
    : callbacks_(std::move(callbacks)),
      record_(std::move(record)),
      correction_(std::move(correction)),
      last_press_(now - 500ms) {}

// Works in two phases: under the locks it reads the keys, updates the flags and collects events;
// the callbacks run after the locks are released, so a callback can call record_combo or apply
// without locking a mutex its own thread holds. The record event is collected before the
// correction, which fixes their order within one tick.
void HotkeyState::poll_once(platform::KeyState& keys, Clock& clock,
                            const HotkeyCaptureFlags& capture) {
  // The held flags stay as they are during a capture, so a release made meanwhile is reported
  // after it. Clearing settled_ makes the next tick without a capture read the keys even if they
  // have not changed since.
  if (capture.active()) {
    settled_.store(false, std::memory_order_relaxed);
    return;
  }
  std::vector<HotkeyEvent> events;
  {
    std::lock_guard record_lock(record_mu_);
    std::lock_guard correction_lock(correction_mu_);
    // While a press is held, its own keys decide the release, even after `apply`.
    const bool record_now =
        record_down_ ? combo_is_down(record_held_, keys) : combo_is_down(record_, keys);
    const bool correction_now = combo_is_down(correction_, keys);
    std::chrono::nanoseconds elapsed;
    {
      std::lock_guard lock(last_press_mu_);
      elapsed = std::max<std::chrono::nanoseconds>(clock.mono_now() - last_press_, 0ns);
    }
    // A press inside the spacing is delayed, not dropped. After a press at 0 ms and with the keys
    // down again from 40 ms, ticks 20 ms apart report the second press at 260 ms, if the keys are
    // still held by then.
    if (record_down_ && !record_now) {
      record_down_ = false;
      record_held_ = {};
      events.push_back(HotkeyEvent::kRelease);
    } else if (!record_down_ && record_now && elapsed >= kPressSpacing) {
      record_down_ = true;
      // The copy lets apply replace record_ without losing the release that belongs to this press.
      record_held_ = record_;
      events.push_back(HotkeyEvent::kPress);
    }
    if (!correction_.empty()) {
      // Fires once when the combination goes down; the flag has to drop before it can fire again,
      // and letting go reports nothing.
      if (correction_now && !correction_down_) {
        correction_down_ = true;
        events.push_back(HotkeyEvent::kCorrection);
      } else if (!correction_now && correction_down_) {
        correction_down_ = false;
      }
    }
    // The same keys give nothing next time, unless a press waits on the spacing or this tick
    // changed a flag (after a release the record combination counts again, not the held one).
    settled_.store(events.empty() && (record_down_ || !record_now), std::memory_order_relaxed);
  }
  for (HotkeyEvent e : events) {
    switch (e) {
      case HotkeyEvent::kPress: {
        // Read before the callback runs, so the time spent in the callback counts towards the
        // spacing.
        const MonoTime now = clock.mono_now();
        {
          std::lock_guard lock(last_press_mu_);
          last_press_ = now;
        }
        if (callbacks_.on_press) callbacks_.on_press();
        break;
      }
      case HotkeyEvent::kRelease:
        if (callbacks_.on_release) callbacks_.on_release();
        break;
      case HotkeyEvent::kCorrection:
        if (callbacks_.on_correction) callbacks_.on_correction();
        break;
    }
  }
}

// Leaves record_down_ and record_held_ alone, so a press in progress ends with its own old keys.
// Clearing correction_down_ lets a correction whose keys are still held fire again.
void HotkeyState::apply(HotkeyCombo record, HotkeyCombo correction) {
  {
    std::lock_guard lock(record_mu_);
    record_ = std::move(record);
  }
  {
    std::lock_guard lock(correction_mu_);
    correction_ = std::move(correction);
    correction_down_ = false;
  }
  // Keys held unchanged since before the call may match the new combinations, and a quiet tick
  // would skip them if this stayed true. It comes after both stores, so a reading of the old
  // combinations cannot set it again afterwards.
  settled_.store(false, std::memory_order_relaxed);
  reserve_correction_keys();
}

// Only the address of grab is kept, so grab has to outlive its use here. The inner scope releases
// grab_mu_ because reserve_correction_keys locks it again.
void HotkeyState::keep_correction_keys(platform::KeyGrab& grab) {
  {
    std::lock_guard lock(grab_mu_);
    grab_ = &grab;
  }
  reserve_correction_keys();
}

// Locks grab_mu_ and then, through correction_combo, correction_mu_; a caller must hold neither.
// Reading the combination under grab_mu_ keeps a slower concurrent call from reserving an older
// one last. A disabled correction passes on an empty list.
void HotkeyState::reserve_correction_keys() {
  std::lock_guard lock(grab_mu_);
  if (!grab_) return;
  platform::KeyCombination keys;
  for (const std::string& token : correction_combo().tokens) {
    if (auto vks = key_vks(token)) keys.push_back(std::move(*vks));
  }
  if (auto reserved = grab_->reserve(keys); !reserved) {
    log_stderr(fmt::format("[hotkey] correction hotkey not reserved: {}", reserved.error()));
  }
}

// keys_unchanged may be true only if no key has moved since the previous tick. That alone is not
// enough to skip: a press waiting for the spacing has to be looked at again although its keys stay
// still.
void HotkeyState::tick(platform::KeyState& keys, Clock& clock, const HotkeyCaptureFlags& capture,
                       bool keys_unchanged) {
  if (keys_unchanged && settled_.load(std::memory_order_relaxed)) return;
  poll_once(keys, clock, capture);
}

HotkeyCombo HotkeyState::record_combo() {
  std::lock_guard lock(record_mu_);
  return record_;
}

HotkeyCombo HotkeyState::correction_combo() {
  std::lock_guard lock(correction_mu_);
  return correction_;
}

void hotkey_poll_loop(HotkeyState& state, platform::KeyState& keys, Clock& clock,
                      const HotkeyCaptureFlags& capture, std::stop_token stop) {
  log_stderr("[hotkey] polling listener started");
  // Starting with activity makes the first tick read the keys, so a combination already held at
  // the start is noticed.
  platform::KeyWait waited = platform::KeyWait::kActivity;
  while (!stop.stop_requested()) {
    state.tick(keys, clock, capture, waited == platform::KeyWait::kQuiet);
    // A key or button going down or up ends the wait at once, so a release is seen when it
    // happens; a quiet wait leaves the last reading standing for the next tick.
    waited = keys.wait_for_activity(kPollInterval);
    // This wait does not count as quiet, so the next tick reads the keys again, and the sleep sets
    // the pace of those readings.
    if (waited == platform::KeyWait::kUnwatched) clock.sleep_for(kPollInterval);
  }
}

// The thread shares ownership of state but refers to keys, clock and capture, which have to
// outlive it. The returned std::thread must be joined or detached before it is destroyed, and the
// loop ends only after a stop is requested through the token.
Result<std::thread, HotkeyListenerError> start_hotkey_poll_thread(
    std::shared_ptr<HotkeyState> state, platform::KeyState& keys, Clock& clock,
    const HotkeyCaptureFlags& capture, std::stop_token stop) {
  auto thread = spawn_named_thread("talvero-hotkey-poll", [state, &keys, &clock, &capture, stop] {
    hotkey_poll_loop(*state, keys, clock, capture, stop);
  });
  if (!thread) return err(HotkeyListenerError{thread.error()});
  return std::move(thread).value();
}

std::optional<Hwnd> WindowSlot::get() const {
  std::lock_guard lock(mu_);
  return window_;
}

void WindowSlot::set(std::optional<Hwnd> window) {
  std::lock_guard lock(mu_);
  window_ = window;
}

// A press is aimed at the foreground window unless that is missing or one of own_windows; then the
// last outside window is used. With own windows 10 and 11, the foregrounds 500 and then 11 both
// give 500. The callback refers to desktop, which has to outlive it.
HotkeyCallback make_record_press_callback(Sender<HotkeyEvent> events, std::vector<Hwnd> own_windows,
                                          std::shared_ptr<WindowSlot> last_outside_window,
                                          std::shared_ptr<WindowSlot> press_target,
                                          DesktopWindows& desktop) {
  return
      [events = std::move(events), own = std::move(own_windows),
       last_outside = std::move(last_outside_window), target = std::move(press_target), &desktop] {
        const std::optional<Hwnd> foreground = desktop.foreground_root_window();
        std::optional<Hwnd> captured = last_outside->get();
        if (foreground && std::find(own.begin(), own.end(), *foreground) == own.end()) {
          captured = foreground;
          last_outside->set(foreground);
        }
        target->set(captured);
        log_stderr(fmt::format("[runtime] press: foreground={} captured={}",
                               window_text(foreground), window_text(captured)));
        // Sent after the target is stored, so a receiver that reacts to the press finds its window
        // already there.
        events.send(HotkeyEvent::kPress);
      };
}

HotkeyCallback make_record_release_callback(Sender<HotkeyEvent> events) {
  return [events = std::move(events)] {
    log_stderr("[runtime] release");
    events.send(HotkeyEvent::kRelease);
  };
}

// The event is sent in every case, but the window is touched only when there is a last text. The
// callback refers to desktop and ui, which have to outlive it.
HotkeyCallback make_correction_callback(Sender<HotkeyEvent> events,
                                        std::function<bool()> has_last_text,
                                        DesktopWindows& desktop, UiEvents& ui) {
  return [events = std::move(events), has_last_text = std::move(has_last_text), &desktop, &ui] {
    events.send(HotkeyEvent::kCorrection);
    // An unset function counts as no text; calling it would throw std::bad_function_call.
    const bool has_text = has_last_text && has_last_text();
    log_stderr(fmt::format("[runtime] correction hotkey pressed (last_text? {})", has_text));
    if (!has_text) return;
    std::shared_ptr<AppWindow> window = desktop.find_window("correction");
    if (!window) return;
    // A visibility that cannot be read counts as hidden, so the window is then shown and not
    // hidden.
    if (window->is_visible().value_or(false)) {
      (void)window->hide();
      return;
    }
    (void)window->show();
    (void)window->set_focus();
    ui.emit("correction:open", nullptr);
  };
}

// An argument beats the setting, and the setting beats the default. Only a missing value falls
// through: an empty string is a value and ends up as a disabled hotkey.
HotkeyTexts resolve_hotkey_texts(const std::optional<std::string>& record_arg,
                                 const std::optional<std::string>& correct_arg,
                                 const std::optional<std::string>& hotkey_setting,
                                 const std::optional<std::string>& correct_hotkey_setting) {
  return {
      record_arg.value_or(hotkey_setting.value_or(std::string(kDefaultRecordHotkey))),
      correct_arg.value_or(correct_hotkey_setting.value_or(std::string(kDefaultCorrectionHotkey)))};
}

void apply_hotkey_texts(HotkeyState& state, const HotkeyTexts& texts) {
  state.apply(parse_hotkey_combo(texts.record), parse_hotkey_combo(texts.correction));
  log_stderr(fmt::format("[hotkey] updated record={} correct={}", text::debug_quoted(texts.record),
                         text::debug_quoted(texts.correction)));
}

CommandResult hotkeys_apply(HotkeyState& state, const std::optional<std::string>& record_hotkey,
                            const std::optional<std::string>& correct_hotkey) {
  auto settings = store::read_settings(store::settings_path());
  // Returns before the state is touched, so a failed read leaves both hotkeys as they were, even
  // when both arguments are given.
  if (!settings) return err(store::data_file_error_json(settings.error()));
  const store::RawSettings stored = settings->value_or(store::RawSettings{});
  apply_hotkey_texts(state, resolve_hotkey_texts(record_hotkey, correct_hotkey, stored.hotkey,
                                                 stored.correct_hotkey));
  return Json(nullptr);
}

}  // namespace talvero::engine
