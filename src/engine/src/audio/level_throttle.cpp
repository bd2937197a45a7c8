/*
 * Thins a stream of audio levels to one callback per 50 ms at most, keeping the loudest peak and
 * RMS fed since the last report.
 */
#include "talvero/engine/audio/level_throttle.h"

namespace talvero::engine {
namespace {
constexpr std::chrono::milliseconds kLevelInterval{50};
}  // namespace

LevelThrottle::LevelThrottle(Clock& clock) : clock_(clock) { reset(); }

void LevelThrottle::reset() {
  std::lock_guard lock(mu_);
  // Dated back one interval, so the next feed reports at once.
  last_emit_ = clock_.mono_now() - kLevelInterval;
  peak_ = 0;
  rms_ = 0;
}

void LevelThrottle::feed(float peak, float rms, const LevelCallback& callback) {
  std::unique_lock lock(mu_);
  if (peak > peak_) peak_ = peak;
  if (rms > rms_) rms_ = rms;
  const MonoTime now = clock_.mono_now();
  if (now < last_emit_ || now - last_emit_ < kLevelInterval) return;
  const float out_peak = peak_, out_rms = rms_;
  last_emit_ = now;
  peak_ = 0;
  rms_ = 0;
  // The callback runs unlocked, so it may call reset.
  lock.unlock();
  if (callback) callback(out_peak, out_rms);
}

}  // namespace talvero::engine
