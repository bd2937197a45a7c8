// Time: the UTC clock, the monotonic clock and sleeps behind one injectable interface, and the
// calendar arithmetic (proleptic Gregorian, UTC) that the program does itself.
//
// Code that has a time rule takes a `Clock&`; production passes `system_clock()`, tests pass a
// `FakeClock`, whose sleeps advance its own time instead of waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace talvero {

using MonoTime = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual UtcTime utc_now() = 0;
  virtual MonoTime mono_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Sleeps `d`, or less: returns once `run` reads false, at once when `stop_running` cleared it
  // (also during the sleep). The default sleeps the whole `d` unless `run` is false already,
  // which suits clocks whose sleeps take no real time.
  virtual void sleep_while(std::chrono::nanoseconds d, const std::atomic<bool>& run);

  int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(utc_now().time_since_epoch()).count();
  }
  int64_t unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(utc_now().time_since_epoch())
        .count();
  }
};

// The real clocks of the machine.
Clock& system_clock();

// Clears `run` and wakes every `sleep_while` that waits on it.
void stop_running(std::atomic<bool>& run);

// A clock that moves only when told to. In the default mode every sleep advances both clocks by
// its length at once, so a loop of 20 ms sleeps runs through an hour in microseconds. With
// `set_manual(true)` a sleep blocks until `advance` has moved time past its end, for tests
// where another thread drives time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(UtcTime utc_start = UtcTime{}, MonoTime mono_start = MonoTime{});

  UtcTime utc_now() override;
  MonoTime mono_now() override;
  void sleep_for(std::chrono::nanoseconds d) override;

  void advance(std::chrono::nanoseconds d);
  void set_utc(UtcTime t);
  void set_manual(bool manual);
  // Number of threads blocked in a manual sleep now.
  int sleepers();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  UtcTime utc_;
  MonoTime mono_;
  bool manual_ = false;
  int sleepers_ = 0;
};

// Calendar dates.
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 (negative before).
int64_t days_from_civil(CivilDate date);
CivilDate civil_from_days(int64_t days);
bool is_leap_year(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);
// Whether the date exists in the calendar.
bool is_valid_date(CivilDate date);

// "YYYY-MM-DDTHH:MM:SSZ" for whole seconds since the Unix epoch.
std::string format_utc_timestamp(int64_t unix_seconds);
// "YYYY-MM-DD" of the UTC day that holds the second.
std::string format_utc_date(int64_t unix_seconds);
// Parses exactly "YYYY-MM-DD" (four-digit year) into a valid date.
std::optional<CivilDate> parse_civil_date(std::string_view text);

}  // namespace talvero
