/*
 * Supplies real time, test time that moves on demand, and conversions between day counts and
 * calendar dates. Real interruptible sleeps share one mutex and one condition variable;
 * `stop_running` lowers a flag and wakes them all, and each goes back to waiting unless its own
 * flag is down. The fake clock keeps its state under its own mutex, so one thread can sleep while
 * another advances time. Formatting splits seconds into a day and a remainder, then hands the day
 * to the calendar code.
 */
#include "talvero/common/clock.h"

#include <fmt/format.h>

#include <thread>

namespace talvero {
namespace {

// One wait queue for every flag: few threads ever wait on one, and each checks its own flag
// when woken. Never destroyed, so a detached thread may still wait while the process exits.
std::mutex& g_run_mu = *new std::mutex();
std::condition_variable& g_run_cv = *new std::condition_variable();

class SystemClock final : public Clock {
 public:
  UtcTime utc_now() override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  void sleep_while(std::chrono::nanoseconds d, const std::atomic<bool>& run) override {
    std::unique_lock lock(g_run_mu);
    // The flag is tested before the first wait, so a lowered flag returns at once. A wake-up meant
    // for another flag resumes the wait for what is left of `d`.
    g_run_cv.wait_for(lock, d, [&] { return !run.load(); });
  }
};

// C++ division rounds toward zero, which would put times before 1970 in the wrong day. Here -1 /
// 86400 gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void Clock::sleep_while(std::chrono::nanoseconds d, const std::atomic<bool>& run) {
  if (run.load()) sleep_for(d);
}

void stop_running(std::atomic<bool>& run) {
  run.store(false);
  // Taken so that a sleeper between its look at the flag and its wait cannot miss the wake-up.
  std::lock_guard lock(g_run_mu);
  g_run_cv.notify_all();
}

FakeClock::FakeClock(UtcTime utc_start, MonoTime mono_start) : utc_(utc_start), mono_(mono_start) {}

UtcTime FakeClock::utc_now() {
  std::lock_guard lock(mu_);
  return utc_;
}

MonoTime FakeClock::mono_now() {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  if (!manual_) {
    utc_ += std::chrono::duration_cast<UtcTime::duration>(d);
    mono_ += d;
    return;
  }
  // The end is fixed and the sleeper counted under one lock, so a test that sees it in
  // `sleepers()` can advance without losing time. Several small advances add up.
  MonoTime until = mono_ + d;
  ++sleepers_;
  cv_.notify_all();
  // Leaving manual mode also releases sleepers whose end has not been reached.
  cv_.wait(lock, [&] { return mono_ >= until || !manual_; });
  --sleepers_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  utc_ += std::chrono::duration_cast<UtcTime::duration>(d);
  mono_ += d;
  cv_.notify_all();
}

void FakeClock::set_utc(UtcTime t) {
  std::lock_guard lock(mu_);
  // Only UTC jumps; manual sleeps are measured on the monotonic clock and do not notice.
  utc_ = t;
}

void FakeClock::set_manual(bool manual) {
  std::lock_guard lock(mu_);
  manual_ = manual;
  cv_.notify_all();
}

int FakeClock::sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

// Howard Hinnant's algorithms, on 64-bit years.
int64_t days_from_civil(CivilDate date) {
  // Years are counted from March, so the leap day comes last. January and February belong to the
  // year before.
  const int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t m = date.month;
  // Day of the March-based year, from 0: 1 March gives 0, 29 February gives 337 + 29 - 1 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so year 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March as 0: doy 306 gives 10, which is January, and the year then goes up by one.
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool is_valid_date(CivilDate date) {
  return date.month >= 1 && date.month <= 12 && date.day >= 1 &&
         date.day <= days_in_month(date.year, date.month);
}

std::string format_utc_timestamp(int64_t unix_seconds) {
  const int64_t days = floor_div(unix_seconds, 86400);
  const int64_t secs = unix_seconds - days * 86400;
  const CivilDate d = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, secs / 3600,
                     (secs / 60) % 60, secs % 60);
}

std::string format_utc_date(int64_t unix_seconds) {
  const CivilDate d = civil_from_days(floor_div(unix_seconds, 86400));
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::optional<CivilDate> parse_civil_date(std::string_view t) {
  // The length check comes first, since the fixed indexes below rely on it.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int64_t> {
    int64_t v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  CivilDate date{*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d)};
  if (!is_valid_date(date)) return std::nullopt;
  return date;
}

}  // namespace talvero
