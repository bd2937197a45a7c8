// The polling hotkey listener: every 20 ms the thread "talvero-hotkey-poll" reads the key state
// of the record and the correction combination and turns their edges into three callbacks:
// press and release of the record combination, press of the correction combination.
//
// A record press is accepted only 250 ms or more after the previous accepted press; an early
// press is deferred to the first tick at which the spacing allows it while the keys are still
// held. While a hotkey capture runs (`HotkeyCaptureFlags::active`) ticks evaluate nothing.
//
// `apply` replaces both combinations (and what `keep_correction_keys` reserves). A record press
// that was reported stays held until the keys of the combination that made it are let go, so a
// recording started with the old keys still gets its release when they come up; the new
// combination counts from then on.
//
// Between ticks the thread waits on the key state (`KeyState::wait_for_activity`) for at most
// 20 ms: a key or button going down or up anywhere brings the next tick at once; a backend
// that cannot watch leaves a plain 20 ms sleep on the clock. A tick after a quiet wait that
// could report nothing evaluates nothing (`tick`), so the idle thread only waits.
//
// Time runs on the injected clock. Callbacks run on the poll thread with no lock held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "talvero/common/channel.h"
#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/engine/command_result.h"
#include "talvero/engine/desktop_windows.h"
#include "talvero/engine/hotkey/hotkey_capture_flags.h"
#include "talvero/engine/hotkey/hotkey_event.h"
#include "talvero/engine/hotkey/hotkey_names.h"
#include "talvero/engine/ui_events.h"
#include "talvero/platform/key_grab.h"

namespace talvero::engine {

using HotkeyCallback = std::function<void()>;

struct HotkeyCallbacks {
  HotkeyCallback on_press;
  HotkeyCallback on_release;
  HotkeyCallback on_correction;
};

// The thread could not be started; text "hotkey listener failed to start: {}".
struct HotkeyListenerError {
  std::string os_text;
  std::string text() const { return "hotkey listener failed to start: " + os_text; }
};

class HotkeyState {
 public:
  // Both combinations start released; the last accepted press lies 500 ms before `now`, so the
  // first press is never held back.
  HotkeyState(HotkeyCallbacks callbacks, HotkeyCombo record, HotkeyCombo correction, MonoTime now);

  // One tick of the listener (without its sleep).
  void poll_once(platform::KeyState& keys, Clock& clock, const HotkeyCaptureFlags& capture);

  // One tick of the listener, skipped when it could report nothing: `keys_unchanged` (no key
  // or button went down or up since the last tick) and that tick evaluated both combinations,
  // reported nothing and left no press waiting on the spacing, with no capture and no `apply`
  // since. The idle listener thus asks no key at all.
  void tick(platform::KeyState& keys, Clock& clock, const HotkeyCaptureFlags& capture,
            bool keys_unchanged);

  // Replaces the record, then the correction combination. The correction combination counts
  // as released afterwards; a held record press stays held (see above).
  void apply(HotkeyCombo record, HotkeyCombo correction);

  HotkeyCombo record_combo();
  HotkeyCombo correction_combo();

  // From now on keeps the correction combination's keys from other programs through `grab`
  // (which must outlive this state): reserves them at once and again after every `apply`, so
  // the window in front gets none of their presses. The record combination is never reserved.
  // A refusal is logged ("[hotkey] correction hotkey not reserved: {}"); the keys are polled
  // all the same.
  void keep_correction_keys(platform::KeyGrab& grab);

 private:
  void reserve_correction_keys();

  HotkeyCallbacks callbacks_;
  std::mutex record_mu_;
  HotkeyCombo record_;
  bool record_down_ = false;
  HotkeyCombo record_held_;  // the combination whose press was reported, while down
  std::mutex correction_mu_;
  HotkeyCombo correction_;
  bool correction_down_ = false;
  std::mutex last_press_mu_;
  MonoTime last_press_;
  // Written under both combination locks by a tick, cleared by `apply` after it replaced both.
  std::atomic<bool> settled_{false};
  // Held around each reservation (the correction lock is taken briefly inside), so the newest
  // combination is the one that stays reserved.
  std::mutex grab_mu_;
  platform::KeyGrab* grab_ = nullptr;
};

// The thread body: logs "[hotkey] polling listener started", then ticks every 20 ms, and at
// once on key activity, until the stop token asks it to end (production passes none: it runs
// until the process ends).
void hotkey_poll_loop(HotkeyState& state, platform::KeyState& keys, Clock& clock,
                      const HotkeyCaptureFlags& capture, std::stop_token stop = {});

// Starts "talvero-hotkey-poll" running hotkey_poll_loop; the caller keeps or detaches it.
Result<std::thread, HotkeyListenerError> start_hotkey_poll_thread(
    std::shared_ptr<HotkeyState> state, platform::KeyState& keys, Clock& clock,
    const HotkeyCaptureFlags& capture, std::stop_token stop = {});

// An optional window handle behind a mutex (`press_target`, `last_outside_window`).
class WindowSlot {
 public:
  std::optional<Hwnd> get() const;
  void set(std::optional<Hwnd> window);

 private:
  mutable std::mutex mu_;
  std::optional<Hwnd> window_;
};

// on_record_press: captures the paste target (the foreground window unless it is one of
// `own_windows`, else the last outside window seen at an earlier press), stores it in
// `press_target`, logs it and sends kPress.
HotkeyCallback make_record_press_callback(Sender<HotkeyEvent> events, std::vector<Hwnd> own_windows,
                                          std::shared_ptr<WindowSlot> last_outside_window,
                                          std::shared_ptr<WindowSlot> press_target,
                                          DesktopWindows& desktop);

// on_record_release: logs and sends kRelease.
HotkeyCallback make_record_release_callback(Sender<HotkeyEvent> events);

// on_correction_hotkey: sends kCorrection; when a dictated text exists, toggles the window
// "correction" (hides it when visible, else shows and focuses it and emits "correction:open").
HotkeyCallback make_correction_callback(Sender<HotkeyEvent> events,
                                        std::function<bool()> has_last_text,
                                        DesktopWindows& desktop, UiEvents& ui);

// hotkeys_apply's texts: the argument when given, else the setting, else the default; a
// present text is used as it is, even when empty.
struct HotkeyTexts {
  std::string record;
  std::string correction;
};
HotkeyTexts resolve_hotkey_texts(const std::optional<std::string>& record_arg,
                                 const std::optional<std::string>& correct_arg,
                                 const std::optional<std::string>& hotkey_setting,
                                 const std::optional<std::string>& correct_hotkey_setting);

// Parses and applies both texts and logs "[hotkey] updated record=\"...\" correct=\"...\"".
void apply_hotkey_texts(HotkeyState& state, const HotkeyTexts& texts);

// The body of command hotkeys_apply {recordHotkey, correctHotkey} on the running engine's
// hotkey state: reads the settings file (a missing file counts as all unset), resolves and
// applies both texts, answers null; a settings file that cannot be read answers its
// DataFileError object and changes nothing.
CommandResult hotkeys_apply(HotkeyState& state, const std::optional<std::string>& record_hotkey,
                            const std::optional<std::string>& correct_hotkey);

}  // namespace talvero::engine
