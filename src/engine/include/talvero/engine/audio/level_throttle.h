// LevelThrottle: passes the loudest peak and rms of all chunks since its last report to a
// callback, at most once per 50 ms and only when a chunk arrives. A new or reset throttle
// reports the first chunk at once. Shared by the recorder and the microphone test; fed on the
// audio library's thread; the callback runs with no lock held.
#pragma once

#include <functional>
#include <mutex>

#include "talvero/common/clock.h"

namespace talvero::engine {

using LevelCallback = std::function<void(float peak, float rms)>;

class LevelThrottle {
 public:
  explicit LevelThrottle(Clock& clock);
  // last_emit = now - 50 ms, peak = rms = 0.
  void reset();
  void feed(float peak, float rms, const LevelCallback& callback);

 private:
  Clock& clock_;
  std::mutex mu_;
  MonoTime last_emit_;
  float peak_ = 0;
  float rms_ = 0;
};

}  // namespace talvero::engine
