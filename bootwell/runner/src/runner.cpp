/*
 * Runs a setup tool as a child process and turns its end into success or an error message. Every
 * run opens a RunLog, starts the child and then takes one of three paths: block until the
 * collected output is there, tick progress while a waiter thread collects it, or pass on lines as
 * they arrive. The two latter share RunBounds, which holds the time limit and the inactivity
 * limit, and GrowthMonitor, whose byte counts feed it. A path that gives up on a running child has
 * its process tree killed before it returns the error.
 */
#include "talvero/bootwell/runner/runner.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "growth_monitor.h"
#include "line_forwarder.h"
#include "run_bounds.h"
#include "run_steps.h"
#include "talvero/common/channel.h"
#include "talvero/common/text.h"
#include "talvero/common/thread.h"

namespace talvero::bootwell {

namespace {

using detail::RunLog;
using SteadyClock = std::chrono::steady_clock;
using WaitMessage = Result<platform::ProcessOutput, platform::ProcessError>;

// How often line mode looks whether the child has ended while its pipes stay open.
constexpr auto kExitLookInterval = std::chrono::milliseconds(100);

constexpr std::string_view kInterrupted = "Ausführung wurde unerwartet unterbrochen";

uint64_t saturating_increment(uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

// Fallback for a deadline that isn't set: being the largest time point, it loses to any real one
// in std::min.
SteadyClock::time_point never() { return SteadyClock::time_point::max(); }

}  // namespace

ToolRunner::ToolRunner(std::filesystem::path setup_log, platform::ProcessSpawner& spawner,
                       RunnerLimits limits)
    : setup_log_(std::move(setup_log)), spawner_(spawner), limits_(limits) {}

RunResult ToolRunner::run_logged_command(std::string_view label, platform::Command command,
                                         std::chrono::nanoseconds time_limit) {
  RunLog log{setup_log_, label};
  auto child = detail::start_tool(spawner_, log, std::move(command));
  if (!child) return err(std::move(child).error());
  auto output = platform::wait_with_output(
      **child, {.time_limit = time_limit, .pipe_grace = limits_.pipe_grace});
  // A failed wait says nothing about whether the child still runs, so it is ended here before the
  // error goes out.
  if (!output) {
    detail::kill_and_reap(**child, limits_.reap);
    return err(detail::start_failed(log, output.error().text()));
  }
  // A child may reach an exit code of its own just as the limit passes; that code then decides,
  // and only a run without one counts as timed out.
  if (output->timed_out && !output->status.code) return err(detail::timed_out(log, time_limit));
  return detail::output_verdict(log, *output);
}

RunResult ToolRunner::run_uv_command(std::string_view label, platform::Command command,
                                     const TickProgress& progress, ProgressSink& sink) {
  RunLog log{setup_log_, label};
  auto started = detail::start_tool(spawner_, log, std::move(command));
  if (!started) return err(std::move(started).error());
  // Shared with the waiter thread, which may still be using the child after this method has
  // returned.
  std::shared_ptr<platform::ChildProcess> child = std::move(*started);

  auto [sender, receiver] = make_channel<WaitMessage>();
  auto waiter = spawn_named_thread(
      "talvero-tool-wait", [child, sender = std::move(sender), grace = limits_.pipe_grace] {
        // If the wait throws, nothing is sent and the receiver sees a closed channel instead of a
        // value.
        sender.send(platform::wait_with_output(*child, {.pipe_grace = grace}));
      });
  if (!waiter) {
    detail::kill_and_reap(*child, limits_.reap);
    return err(detail::failed_while_running(log, waiter.error()));
  }
  waiter->detach();

  // The watched folders' growth: the percent's measure with a growth watch, and with either the
  // sign of life that the inactivity bound wants.
  std::optional<detail::GrowthMonitor> growth;
  if (progress.growth) {
    growth.emplace(progress.growth->folders, limits_.growth_scan);
  } else if (!progress.activity.empty()) {
    growth.emplace(progress.activity, limits_.growth_scan);
  }
  auto current_growth = [&]() -> uint64_t { return growth ? growth->growth() : 0; };
  auto arrived = [&]() -> uint64_t { return growth ? growth->arrived() : 0; };
  const auto began = SteadyClock::now();
  detail::RunBounds bounds(began, limits_.uv_run,
                           growth ? std::function<uint64_t()>(arrived) : nullptr,
                           limits_.inactivity);
  // Ticks stay on the grid of began plus whole periods: with a 1 s period, a loop that wakes at
  // 3.4 s emits one tick and waits for 4 s, without making up the lost ones. The period must be
  // above zero for the catch-up loop to end.
  auto next_tick = began + progress.period;
  uint64_t creep_ticks = 0;
  for (;;) {
    auto message = receiver.recv_until(std::min(next_tick, bounds.next_check(never())));
    if (message.status == RecvStatus::kClosed) {
      growth.reset();
      detail::kill_and_reap(*child, limits_.reap);
      return err(log.failure(kInterrupted));
    }
    if (message.status == RecvStatus::kValue) {
      growth.reset();
      WaitMessage& result = *message.value;
      if (!result) {
        detail::kill_and_reap(*child, limits_.reap);
        return err(detail::failed_while_running(log, result.error().text()));
      }
      return detail::output_verdict(log, *result);
    }
    auto now = SteadyClock::now();
    if (auto limit = bounds.expired(now)) {
      growth.reset();
      (void)child->kill_tree();
      // The waiter reaps it; a child that ended by itself meanwhile keeps its own verdict.
      auto late = receiver.recv_timeout(limits_.pipe_grace + limits_.reap);
      if (late.status == RecvStatus::kValue && late.value->ok() && (*late.value)->status.code) {
        return detail::output_verdict(log, **late.value);
      }
      return err(detail::timed_out(log, *limit));
    }
    if (now < next_tick) continue;
    uint64_t g = progress.growth ? current_growth() : 0;
    // Ticks count towards the creep only while no growth is measured. A run without a growth watch
    // creeps on each tick, even if its activity folders grow.
    if (!(progress.growth && g > 0)) creep_ticks = saturating_increment(creep_ticks);
    sink.emit(progress_update(progress.stage, progress.message,
                              tick_percent(progress, g, creep_ticks), progress.detail));
    while (next_tick <= now) next_tick += progress.period;
  }
}

RunResult ToolRunner::run_tool_with_lines(std::string_view label, platform::Command command,
                                          const LineHandler& on_line, const TickHandler& on_tick,
                                          const LineRunBounds& line_bounds) {
  RunLog log{setup_log_, label};
  auto started = detail::start_tool(spawner_, log, std::move(command));
  if (!started) return err(std::move(started).error());
  std::shared_ptr<platform::ChildProcess> child = std::move(*started);

  auto readers = detail::start_output_readers(*child);
  if (!readers) {
    detail::kill_and_reap(*child, limits_.reap);
    return err(detail::failed_while_running(log, readers.error()));
  }
  // Bytes arriving in the watched folders are a sign of life beside the caller's measure.
  std::optional<detail::GrowthMonitor> growth;
  if (!line_bounds.activity.empty()) growth.emplace(line_bounds.activity, limits_.growth_scan);
  std::function<uint64_t()> measure = line_bounds.progress;
  if (growth) {
    // Either source rising raises the sum, so arriving bytes and the caller's own counter both
    // hold off the inactivity limit. growth is held by reference and must stay in place as long as
    // bounds uses this function.
    measure = [&growth, progress = line_bounds.progress]() -> uint64_t {
      return growth->arrived() + (progress ? progress() : 0);
    };
  }
  const auto began = SteadyClock::now();
  detail::RunBounds bounds(began, line_bounds.time_limit, measure,
                           line_bounds.inactivity.value_or(limits_.inactivity));
  auto expire = [&](std::chrono::nanoseconds limit) {
    detail::kill_and_reap(*child, limits_.reap);
    return err(detail::timed_out(log, limit));
  };

  // on_tick marks silence: each line moves the next tick a full line_wait ahead, so a tool that
  // keeps printing gets none.
  auto next_tick = began + limits_.line_wait;
  uint64_t ticks = 0;
  std::optional<SteadyClock::time_point> grace_end;
  for (;;) {
    // The look interval caps the sleep at 100 ms, because an exit is not seen on the channel while
    // some other process holds the pipes open.
    auto wake = std::min({next_tick, bounds.next_check(never()),
                          SteadyClock::now() + kExitLookInterval, grace_end.value_or(never())});
    auto line = readers->lines.recv_until(wake);
    // Closed means that no more lines will come; the child itself may still run, hence the second
    // loop below.
    if (line.status == RecvStatus::kClosed) break;
    auto now = SteadyClock::now();
    // No continue here: a tool that prints without pause still passes the limit and exit checks
    // below.
    if (line.status == RecvStatus::kValue) {
      on_line(*line.value);
      next_tick = now + limits_.line_wait;
    }
    if (auto limit = bounds.expired(now)) return expire(*limit);
    if (!grace_end) {
      auto ended = child->has_ended();
      if (ended.ok() && *ended) {
        // What it left in its group goes with it; the pipes get a short grace after that.
        (void)child->kill_tree();
        grace_end = now + limits_.pipe_grace;
      }
    } else if (now >= *grace_end) {
      // The child has ended and the grace is over, so lines still held back by an open pipe are
      // given up.
      break;
    }
    if (line.status == RecvStatus::kTimeout && now >= next_tick) {
      ticks = saturating_increment(ticks);
      on_tick(ticks);
      next_tick = now + limits_.line_wait;
    }
  }

  std::optional<platform::ExitStatus> status;
  while (!status) {
    auto now = SteadyClock::now();
    if (auto limit = bounds.expired(now)) return expire(*limit);
    // Waits in slices of at most 100 ms so that the limits above are looked at again between them.
    auto waited = child->wait_for(
        std::min<SteadyClock::duration>(bounds.next_check(never()) - now, kExitLookInterval));
    if (!waited) {
      detail::kill_and_reap(*child, limits_.reap);
      return err(detail::failed_while_running(log, waited.error().text()));
    }
    status = *waited;
  }
  // The error text arrives apart from the lines. If it isn't there within the grace, the verdict
  // goes on with an empty text, which becomes the generic message below.
  auto errors = readers->errors.recv_timeout(limits_.pipe_grace);
  std::string error_text = errors.status == RecvStatus::kValue ? *errors.value : std::string();

  if (status->success()) {
    log.append(fmt::format("{} ok", label));
    return Unit{};
  }
  std::string detail(text::trim(error_text));
  if (detail.empty()) detail = "Unbekannter Fehler";
  log.append(
      fmt::format("{} failed with status {}\n{}", label, detail::status_text(*status), detail));
  return err(log.failure(detail));
}

}  // namespace talvero::bootwell
