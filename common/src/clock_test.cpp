/*
 * Checks the calendar arithmetic against known dates and by round trips, then the sleeping rules
 * of both clocks. The fake clock is tested alone and with a second thread that blocks until time
 * is advanced. The real clock is tested with hour-long sleeps that must end early, so a broken
 * wake-up shows as a hanging test.
 */
#include "talvero/common/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace talvero {
namespace {

TEST(CalendarTest, DaysRoundTripAcrossCenturiesAndLeapDays) {
  struct Case {
    CivilDate date;
    int64_t days;
  };
  // 2000 has a leap day, 1900 and 2100 have none; the dates around them catch a wrong century
  // rule, and the negative counts catch wrong rounding.
  for (Case c : {Case{{1970, 1, 1}, 0}, Case{{1969, 12, 31}, -1}, Case{{2000, 2, 29}, 11016},
                 Case{{2000, 3, 1}, 11017}, Case{{2024, 2, 29}, 19782}, Case{{2100, 3, 1}, 47541},
                 Case{{1900, 3, 1}, -25508}}) {
    EXPECT_EQ(days_from_civil(c.date), c.days);
    EXPECT_EQ(civil_from_days(c.days), c.date);
  }
  // The range starts before day -719468, so negative eras are covered too.
  for (int64_t d = -800000; d < 800000; d += 37) ASSERT_EQ(days_from_civil(civil_from_days(d)), d);
}

TEST(CalendarTest, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2100, 2), 28u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
  EXPECT_FALSE(is_valid_date({2023, 2, 29}));
  EXPECT_FALSE(is_valid_date({2023, 13, 1}));
  EXPECT_FALSE(is_valid_date({2023, 4, 0}));
}

TEST(CalendarTest, FormatsAndParses) {
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00Z");
  // One second before the value used for 2024-03-01 below, so the two pin both sides of midnight
  // after a leap day.
  EXPECT_EQ(format_utc_timestamp(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(format_utc_timestamp(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_date(1709251200), "2024-03-01");
  EXPECT_EQ(parse_civil_date("2024-02-29"), (CivilDate{2024, 2, 29}));
  // In turn: no such day, too short twice, wrong separators, a letter among the digits, and empty.
  for (const char* bad : {"2023-02-29", "2024-2-29", "24-02-29x", "2024/02/29", "2024-02-2a", ""})
    EXPECT_FALSE(parse_civil_date(bad).has_value()) << bad;
}

TEST(FakeClockTest, SleepsAdvanceTimeAtOnce) {
  FakeClock clock;
  MonoTime start = clock.mono_now();
  // 180000 sleeps of 20 ms make 3600 s; both clocks must have moved by that much.
  for (int i = 0; i < 180000; ++i) clock.sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(clock.mono_now() - start, std::chrono::hours(1));
  EXPECT_EQ(clock.unix_seconds(), 3600);
}

TEST(FakeClockTest, ManualSleepWaitsForAdvance) {
  FakeClock clock;
  clock.set_manual(true);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleep_for(std::chrono::milliseconds(250));
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  // The sleeper is registered by now, so its end is fixed at 250 ms. Advancing earlier would move
  // that end to 499 ms and the join would hang.
  clock.advance(std::chrono::milliseconds(249));
  // Real time, to let a sleeper that was wrongly released set `woke`.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  clock.advance(std::chrono::milliseconds(1));
  t.join();
  EXPECT_TRUE(woke);
}

// An hour-long sleep on the real clock ends as soon as another thread stops the flag; a sleep
// on a flag that is down already does not start; other flags' stops leave a sleeper asleep.
TEST(SystemClockTest, SleepWhileEndsWhenTheFlagIsStopped) {
  Clock& clock = system_clock();
  std::atomic<bool> run{true};
  std::atomic<bool> other{true};
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_while(std::chrono::hours(1), run);
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // This wakes the sleeper too, as all flags share one queue; it must look at its own flag and
  // wait on.
  stop_running(other);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  stop_running(run);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(run.load());

  const MonoTime before = clock.mono_now();
  clock.sleep_while(std::chrono::hours(1), run);
  // The bound is wide so that a slow machine does not fail the test, yet far below the hour.
  EXPECT_LT(clock.mono_now() - before, std::chrono::minutes(1));
}

TEST(FakeClockTest, SleepWhileAdvancesOnlyWhileRunning) {
  FakeClock clock;
  std::atomic<bool> run{true};
  clock.sleep_while(std::chrono::milliseconds(400), run);
  EXPECT_EQ(clock.mono_now() - MonoTime{}, std::chrono::milliseconds(400));
  // `FakeClock` inherits the default `sleep_while`, which reads the flag once, before sleeping.
  stop_running(run);
  clock.sleep_while(std::chrono::milliseconds(400), run);
  EXPECT_EQ(clock.mono_now() - MonoTime{}, std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace talvero
