// SidecarClient: the one connection to the recognizer sidecar, a Python process that runs
// "python -u transcribe_sidecar.py" with the environment of `sidecar_environment`.
//
// The client holds at most one running process and sends it one request at a time: its mutex
// is held for a whole exchange (liveness check, a start when none runs, the write, the wait for
// the answer with the right id, and the kill of a process that failed), so requests of several
// threads never interleave and a failed process is never killed after another caller has moved
// on to a fresh one. A process that has died, was killed after a time-out or failed an I/O is
// started again at the next request; there is no stop command. The process's standard error is
// the program's, so its diagnostics land in the session log; its standard output is read by the
// thread "talvero-sidecar-reader-<n>", n counting the starts. Destroying the client kills a held
// process with its tree.
//
// Log lines go to standard error with the prefix "[transcribe]".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/channel.h"
#include "talvero/common/result.h"
#include "talvero/engine/sidecar/sidecar_error.h"
#include "talvero/engine/sidecar/sidecar_protocol.h"
#include "talvero/engine/sidecar/sidecar_reader.h"
#include "talvero/engine/sidecar/sidecar_requests.h"
#include "talvero/platform/process.h"

namespace talvero::engine {

// How long each command may take; tests shorten them.
struct SidecarTimeouts {
  std::chrono::nanoseconds ping = std::chrono::seconds(15);
  std::chrono::nanoseconds request = std::chrono::seconds(90);  // the other three commands
};

struct SidecarConfig {
  std::filesystem::path python;  // the interpreter (`package_python`)
  std::filesystem::path script;  // the script (`find_sidecar_script`)
  std::string engine;            // "whisper" or "parakeet", handed to the script
  SidecarTimeouts timeouts{};
};

// How an exchange treats its outcome. `quiet` leaves out the success log line; `startup` keeps
// a process that did not answer in time (it may still be loading its model).
struct ExchangeMode {
  bool quiet = false;
  bool startup = false;
};

// One running sidecar process. Dropping it closes its handles and the receiving end of its
// lines; it does not end the process (only `kill_process_tree` does).
struct Sidecar {
  std::unique_ptr<platform::ChildProcess> child;
  platform::UniqueFd stdin_pipe;
  Receiver<SidecarMessage> lines;
  // Closed once the relay of its standard error has passed on the last line.
  Receiver<Unit> log_relayed;
};

// Ends the process and every process it started that stayed in its group, then reaps it and
// gives the relay of its log a moment to pass on the last lines. Never fails.
void kill_process_tree(Sidecar& sidecar);

class SidecarClient : public SidecarRequests {
 public:
  // Starts no process; the first request (or `prewarm`) does.
  explicit SidecarClient(SidecarConfig config,
                         platform::ProcessSpawner& spawner = platform::system_process_spawner());
  ~SidecarClient() override;
  SidecarClient(const SidecarClient&) = delete;
  SidecarClient& operator=(const SidecarClient&) = delete;

  // The next request id: "1" first, then counting up; unique per client.
  std::string next_request_id();

  // Starts the process ahead of the first request when none is held. The engine start's
  // prewarm; its failure leaves the start to the next request.
  Status<SidecarError> prewarm();

  // Sends one request and returns the answer whose id equals `expected_id` byte for byte,
  // whatever its `ok`. The time-out is one deadline for the whole exchange: lines that arrive
  // before the answer (blank ones, answers to other ids) do not extend it. Outcomes:
  //  - Timeout: the process is killed, unless in startup mode;
  //  - Io (a failed write, the output's end or a read error): the process is killed;
  //  - InvalidResponse (a non-blank line that is no answer), Spawn, NoPipes: the process stays.
  // Killing happens before the mutex is released.
  Result<Response, SidecarError> exchange(std::string_view expected_id,
                                          const SidecarRequest& request,
                                          std::chrono::nanoseconds timeout, ExchangeMode mode);

  // The four commands with the next id and their time-out. "ping" is quiet and in startup mode;
  // the others are neither.
  Result<Response, SidecarError> ping() override;
  Result<Response, SidecarError> transcribe(const std::filesystem::path& wav_path,
                                            std::string language, SidecarProfile profile) override;
  Result<Response, SidecarError> finish_text(std::string text, double duration_s,
                                             SidecarProfile profile) override;
  Result<Response, SidecarError> transcribe_window(const std::filesystem::path& wav_path,
                                                   std::string language) override;

  // Number of start attempts so far, failed ones included.
  std::uint64_t spawn_count() const { return spawn_count_.load(); }
  // The process id of the held process (the leader of its group), for diagnostics.
  std::optional<int> running_pid();

 private:
  // All three with `mu_` held.
  Result<Sidecar, SidecarError> spawn_sidecar();
  Result<Response, SidecarError> exchange_locked(std::string_view expected_id,
                                                 const SidecarRequest& request,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::nanoseconds timeout);
  void kill_sidecar_locked(std::string_view reason);

  const SidecarConfig config_;
  platform::ProcessSpawner& spawner_;
  std::mutex mu_;
  std::optional<Sidecar> running_;
  std::atomic<std::uint64_t> next_request_id_{1};
  std::atomic<std::uint64_t> spawn_count_{0};
};

}  // namespace talvero::engine
