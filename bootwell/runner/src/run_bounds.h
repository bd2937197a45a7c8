// The bounds of one run: a hard time limit and an inactivity limit on a progress measure that
// must keep rising (folder growth, bytes done).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace talvero::bootwell::detail {

class RunBounds {
 public:
  using Time = std::chrono::steady_clock::time_point;

  RunBounds(Time start, std::optional<std::chrono::nanoseconds> time_limit,
            std::function<uint64_t()> progress, std::chrono::nanoseconds inactivity)
      : time_limit_(time_limit),
        progress_(std::move(progress)),
        inactivity_(inactivity),
        start_(start),
        last_rise_(start) {}

  // The limit that has passed at `now`, if any. Samples the progress measure.
  std::optional<std::chrono::nanoseconds> expired(Time now) {
    if (time_limit_ && now - start_ >= *time_limit_) return time_limit_;
    if (!progress_) return std::nullopt;
    uint64_t value = progress_();
    if (value > best_) {
      best_ = value;
      last_rise_ = now;
    }
    if (now - last_rise_ >= inactivity_) return inactivity_;
    return std::nullopt;
  }

  // The earliest moment a limit can pass (`never` when there is none).
  Time next_check(Time never) const {
    Time at = never;
    if (time_limit_) at = std::min(at, start_ + *time_limit_);
    if (progress_) at = std::min(at, last_rise_ + inactivity_);
    return at;
  }

 private:
  std::optional<std::chrono::nanoseconds> time_limit_;
  std::function<uint64_t()> progress_;
  std::chrono::nanoseconds inactivity_;
  Time start_;
  Time last_rise_;
  uint64_t best_ = 0;
};

}  // namespace talvero::bootwell::detail
