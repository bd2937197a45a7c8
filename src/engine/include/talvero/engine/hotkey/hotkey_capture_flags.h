// The pause of the dictation hotkeys while a hotkey capture runs (HOTKEY_CAPTURE_ACTIVE) and
// the capture generation (HOTKEY_CAPTURE_GENERATION), one pair per process.
//
// Every capture start and every cancel raises the generation; a capture owns the value its
// start produced and ends once the counter holds another. A capture that ends by itself lifts
// the pause only while it is still the newest, so an older capture finishing its last tick
// cannot un-pause the hotkeys under a newer one. The poll thread reads `active()` without a
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace talvero::engine {

class HotkeyCaptureFlags {
 public:
  bool active() const { return active_.load(); }
  std::uint64_t generation() const { return generation_.load(); }

  // A capture starts: raises the generation, sets the pause, returns the new generation.
  std::uint64_t begin_capture();
  // hotkey_capture_cancel: raises the generation and lifts the pause.
  void cancel();
  // A capture ends by itself (completed, cancelled by Escape, its thread not started): lifts
  // the pause when `generation` is still the newest. Returns whether it did.
  bool finish(std::uint64_t generation);

 private:
  std::mutex mu_;  // makes "is it the newest?" and the lift one step against begin and cancel
  std::atomic<bool> active_{false};
  std::atomic<std::uint64_t> generation_{0};
};

// The process-wide flags.
HotkeyCaptureFlags& hotkey_capture_flags();

}  // namespace talvero::engine
