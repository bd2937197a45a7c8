/*
 * One background thread owns the install report, so the report itself needs no lock; Reporter
 * handles only send it events through a channel. The thread first settles what an earlier run left
 * in the folder, then stores and uploads the new report, and from then on applies events in
 * batches and refreshes at intervals. A finish event is stored, uploaded and acknowledged, and
 * ends the thread. If the last handle goes away without one, the thread ends too and leaves the
 * stored report unfinished for the next start to close.
 */
#include "talvero/bootwell/report/reporter.h"

#include <thread>
#include <vector>

#include "talvero/bootwell/report/redact.h"
#include "talvero/common/thread.h"
#include "talvero/platform/random.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// The wall clock may be set back during a run; the duration is then 0 instead of a huge unsigned
// number.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void close_open_step(InstallSnapshot& report, uint64_t now) {
  // A step that already has an end keeps it, so closing twice changes nothing.
  if (report.steps.empty() || report.steps.back().finished_at_unix_seconds) return;
  InstallStep& step = report.steps.back();
  step.finished_at_unix_seconds = now;
  step.duration_seconds = saturating_sub(now, step.entered_at_unix_seconds);
}

void touch(InstallSnapshot& report, uint64_t now) {
  report.updated_at_unix_seconds = now;
  report.duration_seconds = saturating_sub(now, report.started_at_unix_seconds);
}

std::string upload_name(const InstallSnapshot& report) { return report.run_id + ".json"; }

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep the shift and the table index non-negative: 0xaf gives "af".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

class ReporterThread {
 public:
  ReporterThread(fs::path folder, InstallSnapshot report, Receiver<ReportEvent> events,
                 ReporterSettings settings)
      : folder_(std::move(folder)),
        report_(std::move(report)),
        events_(std::move(events)),
        settings_(std::move(settings)) {}

  void run() {
    // Must come first, because storing the new report replaces the one left in the folder.
    close_previous_run();
    last_upload_ok_ = persist_and_upload(report_);
    // Counted from the end of the upload, so a slow one does not make the next refresh due at
    // once.
    deadline_ = steady_clock::now() + settings_.interval;
    for (;;) {
      RecvResult<ReportEvent> first = events_.recv_until(deadline_);
      if (first.status == RecvStatus::kTimeout) {
        refresh();
        continue;
      }
      // No handle is left, so no further event can come.
      if (first.status == RecvStatus::kClosed) return;
      // Events sent close together gather here and share one file write at the end of the batch. A
      // waiting finish spends this time too, out of its own limit.
      std::this_thread::sleep_for(settings_.settle);
      std::vector<ReportEvent> batch;
      batch.push_back(std::move(*first.value));
      for (RecvResult<ReportEvent> next = events_.try_recv(); next.status == RecvStatus::kValue;
           next = events_.try_recv()) {
        batch.push_back(std::move(*next.value));
      }
      for (ReportEvent& event : batch) {
        if (auto* progress = std::get_if<ReportProgress>(&event)) {
          handle(*progress);
        } else {
          // The events after a finish are dropped with the batch.
          handle(std::get<ReportFinish>(event));
          return;
        }
      }
      (void)write_latest_install(folder_, report_);
      // Steady events could keep the receive above from ever timing out, so the deadline is also
      // checked here.
      if (steady_clock::now() >= deadline_) refresh();
    }
  }

 private:
  uint64_t now() { return unix_now(*settings_.clock); }

  // The result speaks for the upload alone; a failed file write does not stop it.
  bool persist_and_upload(const InstallSnapshot& report) {
    (void)write_latest_install(folder_, report);
    return settings_.upload(upload_name(report), report).ok();
  }

  // A report that an earlier process left behind: a final one is sent once more as it is, an
  // unfinished one becomes "interrupted".
  void close_previous_run() {
    uint64_t t = now();
    auto previous = read_latest_install(folder_);
    if (!previous) return;
    InstallSnapshot& p = *previous;
    // Neither branch passes the old run's device on.
    p.device.reset();
    if (p.status == InstallStatus::kStarted || p.status == InstallStatus::kRunning) {
      close_open_step(p, t);
      p.status = InstallStatus::kInterrupted;
      touch(p, t);
      (void)persist_and_upload(p);
    } else {
      (void)settings_.upload(upload_name(p), p);
    }
  }

  void refresh() {
    touch(report_, now());
    last_upload_ok_ = persist_and_upload(report_);
    deadline_ = steady_clock::now() + settings_.interval;
  }

  void handle(const ReportProgress& event) {
    uint64_t t = now();
    // Redacted before the comparison, because the stored steps hold redacted text. Two messages
    // that differ only in a path count as the same step.
    std::string stage = redact_text(event.stage);
    std::string message = redact_text(event.message);
    bool same_step = !report_.steps.empty() && report_.steps.back().stage == stage &&
                     report_.steps.back().message == message;
    if (!same_step) {
      close_open_step(report_, t);
      // Copies the stage, which is still needed below.
      report_.steps.push_back({stage, message, t, std::nullopt, std::nullopt});
    }
    report_.status = InstallStatus::kRunning;
    report_.stage = std::move(stage);
    report_.progress_percent = event.percent;
    // Status, time and byte counts are all set before the upload, so a new step goes out with its
    // own numbers. A repeated step is only written to the file, at the end of the batch.
    touch(report_, t);
    report_.bytes_downloaded = event.bytes_done;
    report_.bytes_total = event.bytes_total;
    // While uploads fail, new steps wait for the next periodic refresh.
    if (!same_step && last_upload_ok_) last_upload_ok_ = persist_and_upload(report_);
  }

  void handle(ReportFinish& event) {
    uint64_t t = now();
    close_open_step(report_, t);
    report_.status = event.status;
    touch(report_, t);
    report_.error = event.error ? std::optional(redact_text(*event.error)) : std::nullopt;
    (void)persist_and_upload(report_);
    // Sent last, so a caller that receives it knows the file write and the upload have been
    // attempted.
    event.ack.send(Unit{});
  }

  fs::path folder_;
  InstallSnapshot report_;
  Receiver<ReportEvent> events_;
  ReporterSettings settings_;
  bool last_upload_ok_ = false;
  steady_clock::time_point deadline_;
};

}  // namespace

uint64_t unix_now(Clock& clock) {
  // A time before 1970 is negative and would turn into a huge value in the cast.
  int64_t seconds = clock.unix_seconds();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

void Reporter::report_progress(std::optional<uint64_t> bytes_done,
                               std::optional<uint64_t> bytes_total, std::string stage,
                               std::string message, uint8_t percent) const {
  if (!sender_) return;
  sender_->send(
      ReportProgress{bytes_done, bytes_total, std::move(stage), std::move(message), percent});
}

void Reporter::report_finish(InstallStatus status, std::optional<std::string> error) const {
  if (!sender_) return;
  auto [ack, acked] = make_channel<Unit>();
  // Once the thread has ended the send is refused, and returning here avoids a pointless wait.
  if (!sender_->send(ReportFinish{status, std::move(error), std::move(ack)})) return;
  // The acknowledgement, its sender released unsent, or the end of the wait: all the same here.
  (void)acked.recv_until(steady_clock::now() + finish_wait_);
}

void Reporter::report_failure(std::string_view message) const {
  report_finish(InstallStatus::kFailed, redact_text(message));
}

void Reporter::send_failure(std::string_view message) const {
  if (!sender_) return;
  // Nobody waits on this acknowledgement; its receiver is dropped on return.
  auto [ack, acked] = make_channel<Unit>();
  (void)sender_->send(ReportFinish{InstallStatus::kFailed, redact_text(message), std::move(ack)});
}

Reporter start_reporter(const std::optional<fs::path>& folder, ReporterSettings settings) {
  // Without a folder, random bytes or a thread the caller gets a Reporter with no sender, whose
  // calls return at once. An install goes on without reports.
  if (!folder) return {};
  uint64_t started = unix_now(*settings.clock);
  auto random = platform::random_bytes(16);
  if (!random) return {};
  InstallSnapshot report;
  report.run_id = hex(*random);
  report.package = settings.package;
  report.started_at_unix_seconds = started;
  report.updated_at_unix_seconds = started;

  auto [sender, receiver] = make_channel<ReportEvent>();
  // Both values are taken out before settings is moved into the thread object.
  std::chrono::milliseconds finish_wait = settings.finish_wait;
  std::function<void()> on_end = std::move(settings.on_end);
  auto body = std::make_shared<ReporterThread>(*folder, std::move(report), std::move(receiver),
                                               std::move(settings));
  auto spawned = spawn_named_thread("talvero-reporting", [body, on_end]() mutable {
    body->run();
    // Gone before the end is told: later sends are refused, so their events are dropped.
    body.reset();
    if (on_end) on_end();
  });
  if (!spawned) return {};
  // Nothing joins the thread, so the clock that settings points to must outlive it.
  spawned->detach();
  Reporter r;
  // Copies of a Reporter share this sender, so the channel closes only when the last copy is gone.
  r.sender_ = std::make_shared<Sender<ReportEvent>>(std::move(sender));
  r.finish_wait_ = finish_wait;
  return r;
}

}  // namespace talvero::bootwell
