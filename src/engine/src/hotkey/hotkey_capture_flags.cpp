/*
 * Keeps a generation number and an active flag that change together under one mutex, so that an
 * outdated capture cannot clear the flag its successor has set.
 */
#include "talvero/engine/hotkey/hotkey_capture_flags.h"

namespace talvero::engine {

std::uint64_t HotkeyCaptureFlags::begin_capture() {
  std::lock_guard lock(mu_);
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  active_.store(true);
  return generation;
}

void HotkeyCaptureFlags::cancel() {
  std::lock_guard lock(mu_);
  generation_.fetch_add(1);
  active_.store(false);
}

bool HotkeyCaptureFlags::finish(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // begin_capture and cancel both raise the number: if capture 1 finishes after capture 2 began,
  // it stops here and active_ stays true.
  if (generation_.load() != generation) return false;
  active_.store(false);
  return true;
}

HotkeyCaptureFlags& hotkey_capture_flags() {
  static HotkeyCaptureFlags flags;
  return flags;
}

}  // namespace talvero::engine
