/*
 * Keeps one Python sidecar process and trades one request line for one answer line with it. The
 * public calls take a fresh id, build a request and hand it to exchange, which holds the mutex
 * from the start check through the write to the matching answer. Two detached threads empty the
 * child's output pipes: one turns standard output into messages on a channel, the other relays
 * standard error to the log. An I/O failure, or a time-out outside startup, kills the process
 * tree, and the next exchange then starts a new process.
 */
#include "talvero/engine/sidecar/sidecar_client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "stderr_log.h"
#include "talvero/common/json.h"
#include "talvero/common/text.h"
#include "talvero/common/thread.h"
#include "talvero/engine/duration_text.h"
#include "talvero/engine/sidecar/sidecar_launch.h"
#include "talvero/engine/sidecar/sidecar_log_relay.h"
#include "talvero/store/session_log.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Writes all bytes straight to the pipe; the system's text on failure.
Status<std::string> write_all(int fd, std::string_view data) {
  // The pipe may take only part of the data in one call. If 4 of 10 bytes go out, the next write
  // starts at the fifth. Empty data succeeds without a write.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return err(std::error_code(errno, std::generic_category()).message());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

// Whether an unreadable line still names the exchange's id: a broken answer to this request.
bool names_id(std::string_view line, std::string_view id) {
  // The type check must come before get_ref, which requires a string: an id of 7 as a number names
  // nothing here, only "7" does.
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("id");
  return it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

}  // namespace

// How long a killed sidecar's log relay may take to see the end of the stream; a process that
// left the group and holds the pipe does not hold the client.
constexpr auto kLogRelayGrace = std::chrono::seconds(2);

// Kill, collect the exit status, then wait for the log relay, in that order: the wait would block
// on a living process, and the relay ends only once the stream does. The results are ignored
// because the caller drops the sidecar in any case.
void kill_process_tree(Sidecar& sidecar) {
  if (!sidecar.child) return;
  (void)sidecar.child->kill_tree();
  (void)sidecar.child->wait();
  (void)sidecar.log_relayed.recv_timeout(kLogRelayGrace);
}

SidecarClient::SidecarClient(SidecarConfig config, platform::ProcessSpawner& spawner)
    : config_(std::move(config)), spawner_(spawner) {
  // A write to a sidecar that has just died must fail with EPIPE, not end the program.
  platform::ignore_sigpipe();
}

SidecarClient::~SidecarClient() {
  std::lock_guard lock(mu_);
  if (running_) kill_process_tree(*running_);
}

// Ids are the counter's value before the increment, in decimal. They go on counting over restarts,
// so a late answer to 1 cannot pass for the answer to 2.
std::string SidecarClient::next_request_id() { return std::to_string(next_request_id_++); }

// Returns once the process is spawned, not once it is ready. A recorded process counts as running
// even if it has exited since; exchange_locked finds that out before the next request.
Status<SidecarError> SidecarClient::prewarm() {
  std::lock_guard lock(mu_);
  if (running_) return Unit{};
  auto started = spawn_sidecar();
  if (!started) return err(std::move(started).error());
  running_.emplace(std::move(started).value());
  return Unit{};
}

// Waits while an exchange holds the mutex. The pid may belong to a process that has already
// exited, because the entry stays until the next exchange checks it.
std::optional<int> SidecarClient::running_pid() {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  return running_->child->pid();
}

// Both callers hold the mutex. The counter goes up before anything can fail, so a failed start
// counts as well and thread names and log lines carry the number of the attempt.
Result<Sidecar, SidecarError> SidecarClient::spawn_sidecar() {
  const std::uint64_t n = ++spawn_count_;
  const fs::path home = sidecar_model_home();
  std::error_code ec;
  fs::create_directories(home, ec);
  // A missing model folder does not stop the start; the sidecar still gets the same path in its
  // environment.
  if (ec) {
    log_stderr(fmt::format("[transcribe] could not create model cache at {}: {}", home.string(),
                           ec.message()));
  }
  log_stderr(fmt::format(
      "[transcribe] spawning sidecar #{} — engine={} python={} script={} model_home={}", n,
      config_.engine, config_.python.string(), config_.script.string(), home.string()));
  store::log_startup_mark(
      fmt::format("sidecar process spawn requested #{}; model_home={}", n, home.string()));

  platform::Command command;
  command.program = config_.python.string();
  // With -u Python does not buffer its output. Into a pipe it would otherwise hold back answers
  // the script does not flush, and the exchange would time out.
  command.args = {"-u", config_.script.string()};
  command.env_add = sidecar_environment(config_.engine, home);
  command.std_in = platform::Stdio::kPipe;
  command.std_out = platform::Stdio::kPipe;
  command.std_err = platform::Stdio::kPipe;
  auto spawned = spawner_.spawn(command);
  if (!spawned) return err(SidecarError::spawn(spawned.error().text()));
  std::unique_ptr<platform::ChildProcess> child = std::move(spawned).value();

  platform::UniqueFd input = child->take_stdin();
  // The shared pointer lets a thread's lambda own the descriptor and still move it out, even in
  // the reader's lambda, which is const.
  auto output = std::make_shared<platform::UniqueFd>(child->take_stdout());
  auto errors = std::make_shared<platform::UniqueFd>(child->take_stderr());
  if (!input || !*output || !*errors) return err(SidecarError::no_pipes());

  // No value is ever sent here. The closing of the channel is the signal, and kill_process_tree
  // waits for it.
  auto [relayed, log_relayed] = make_channel<Unit>();
  auto relay = spawn_named_thread(fmt::format("talvero-sidecar-log-{}", n),
                                  [errors, relayed = std::move(relayed)]() mutable {
                                    relay_sidecar_log(std::move(*errors), system_clock());
                                    auto done = std::move(relayed);  // closes the channel
                                  });
  if (!relay) return err(SidecarError::spawn("log relay thread: " + relay.error()));
  // Neither thread is joined: each may sit in a blocking read, and the client must be able to go
  // without it.
  relay->detach();

  // The channel lets an exchange wait for a line with a deadline, which a plain blocking read of
  // the pipe does not offer.
  auto [sender, receiver] = make_channel<SidecarMessage>();
  auto reader = spawn_named_thread(
      fmt::format("talvero-sidecar-reader-{}", n),
      [output, sender = std::move(sender)] { read_sidecar_output(std::move(*output), sender); });
  if (!reader) return err(SidecarError::spawn("reader thread: " + reader.error()));
  reader->detach();
  return Sidecar{std::move(child), std::move(input), std::move(receiver), std::move(log_relayed)};
}

Result<Response, SidecarError> SidecarClient::exchange(std::string_view expected_id,
                                                       const SidecarRequest& request,
                                                       std::chrono::nanoseconds timeout,
                                                       ExchangeMode mode) {
  const auto started = SteadyClock::now();
  std::lock_guard lock(mu_);
  // The deadline starts after the mutex is taken, so waiting for another caller does not use up
  // the time-out. The logged time does include it: 2 s in the queue and a 10 s time-out show as
  // about 12 s waited.
  auto result = exchange_locked(expected_id, request, SteadyClock::now() + timeout, timeout);
  const std::string elapsed = format_duration(SteadyClock::now() - started);
  if (result) {
    if (!mode.quiet) {
      log_stderr(fmt::format("[transcribe] exchange id={} ok in {}", expected_id, elapsed));
    }
    return result;
  }
  // Still under the mutex: the process killed here is the one that failed.
  const SidecarError& error = result.error();
  switch (error.kind) {
    case SidecarError::Kind::kIo:
      log_stderr(fmt::format("[transcribe] exchange id={} IO after {}: {} — killing", expected_id,
                             elapsed, error.detail));
      kill_sidecar_locked("io");
      break;
    case SidecarError::Kind::kTimeout:
      // A process that is only slow to start keeps its progress. Its late answer does no harm,
      // because the next exchange skips it by its id.
      if (mode.startup) {
        log_stderr(fmt::format(
            "[transcribe] exchange id={} TIMEOUT after {} (waited {}) — keeping sidecar alive "
            "during startup",
            expected_id, format_duration(timeout), elapsed));
      } else {
        log_stderr(fmt::format("[transcribe] exchange id={} TIMEOUT after {} (waited {}) — killing",
                               expected_id, format_duration(timeout), elapsed));
        kill_sidecar_locked("timeout");
      }
      break;
    // A failed start leaves nothing to kill. After an unreadable or dropped answer the line was
    // consumed whole, so the stream is still in step and the process can stay.
    default:
      log_stderr(fmt::format("[transcribe] exchange id={} failed in {}: {}", expected_id, elapsed,
                             error.text()));
  }
  return result;
}

// The caller holds the mutex and has fixed the deadline, so a restart in here counts against it.
// The timeout is used only for the error's text.
Result<Response, SidecarError> SidecarClient::exchange_locked(
    std::string_view expected_id, const SidecarRequest& request,
    std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds timeout) {
  if (running_) {
    auto status = running_->child->try_wait();
    // There are three outcomes: an error, an exit status, or an empty status for a process that
    // still runs.
    if (!status) {
      log_stderr(
          fmt::format("[transcribe] try_wait failed ({}) — respawning", status.error().text()));
      // The process may still be alive, so it is killed before it is replaced; otherwise two could
      // run.
      kill_process_tree(*running_);
      running_.reset();
    } else if (*status) {
      log_stderr(fmt::format("[transcribe] sidecar exited before request (status={}) — respawning",
                             (*status)->text()));
      running_.reset();
    }
  }
  if (!running_) {
    auto started = spawn_sidecar();
    if (!started) return err(std::move(started).error());
    running_.emplace(std::move(started).value());
  }

  const int input = running_->stdin_pipe.get();
  if (auto written = write_all(input, serialize_request(request)); !written) {
    return err(SidecarError::io("write: " + written.error()));
  }
  // The newline completes the request, as the sidecar reads by line. The mutex keeps another
  // request from landing between the two writes.
  if (auto written = write_all(input, "\n"); !written) {
    return err(SidecarError::io("write: " + written.error()));
  }

  for (;;) {
    auto message = running_->lines.recv_until(deadline);
    if (message.status == RecvStatus::kTimeout) return err(SidecarError::timed_out(timeout));
    if (message.status == RecvStatus::kClosed) {
      // The reader has ended, so no answer can come any more.
      return err(SidecarError::io("reader channel disconnected"));
    }
    if (message.value->kind == SidecarMessage::Kind::kError) {
      return err(SidecarError::io("sidecar closed: " + message.value->text));
    }
    // The answer may have been the line that was too long: waiting on would only time out.
    if (message.value->kind == SidecarMessage::Kind::kDropped) {
      return err(SidecarError::invalid_response("dropped " + message.value->text));
    }
    std::string_view line = text::trim(message.value->text);
    if (!line.empty()) {
      auto response = parse_response(line);
      if (!response) {
        // The length is in Unicode characters, not bytes: "Grüße" counts 5, though it takes 7
        // bytes in UTF-8.
        std::string why = fmt::format("{} (Antwort mit {} Zeichen nicht lesbar)", response.error(),
                                      text::scalar_count(line));
        if (names_id(line, expected_id)) return err(SidecarError::invalid_response(why));
        // Not an answer at all (library chatter, a broken line): left behind, it would
        // answer the next exchange.
        log_stderr(fmt::format("[transcribe] skipped unreadable line: {}", why));
        // The continue below jumps past the check at the end of the loop, so the deadline is
        // checked here too.
        if (SteadyClock::now() >= deadline) return err(SidecarError::timed_out(timeout));
        continue;
      }
      if (response->id == expected_id) return std::move(response).value();
      log_stderr(fmt::format("[transcribe] ignored response with unexpected id={} (expected {})",
                             response->id, expected_id));
    }
    // Skipped lines do not extend the exchange, also when they keep coming.
    if (SteadyClock::now() >= deadline) return err(SidecarError::timed_out(timeout));
  }
}

// The caller holds the mutex. The entry is cleared after the kill, which still needs it, and its
// absence makes the next exchange start a new process.
void SidecarClient::kill_sidecar_locked(std::string_view reason) {
  if (!running_) return;
  log_stderr(fmt::format("[transcribe] killing sidecar ({})", reason));
  kill_process_tree(*running_);
  running_.reset();
}

// Quiet leaves successful pings out of the log, and startup lets a ping time out without killing
// the sidecar.
Result<Response, SidecarError> SidecarClient::ping() {
  std::string id = next_request_id();
  return exchange(id, ping_request(id), config_.timeouts.ping, {.quiet = true, .startup = true});
}

// Only the path travels to the sidecar, so the file must stay readable until the answer is there.
// The empty mode logs success and kills on a time-out.
Result<Response, SidecarError> SidecarClient::transcribe(const fs::path& wav_path,
                                                         std::string language,
                                                         SidecarProfile profile) {
  std::string id = next_request_id();
  return exchange(id, transcribe_request(id, wav_path, std::move(language), std::move(profile)),
                  config_.timeouts.request, {});
}

Result<Response, SidecarError> SidecarClient::finish_text(std::string text, double duration_s,
                                                          SidecarProfile profile) {
  std::string id = next_request_id();
  return exchange(id, finish_text_request(id, std::move(text), duration_s, std::move(profile)),
                  config_.timeouts.request, {});
}

Result<Response, SidecarError> SidecarClient::transcribe_window(const fs::path& wav_path,
                                                                std::string language) {
  std::string id = next_request_id();
  return exchange(id, transcribe_window_request(id, wav_path, std::move(language)),
                  config_.timeouts.request, {});
}

}  // namespace talvero::engine
