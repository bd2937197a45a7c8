// One running instance per identifier and user.
//
// `acquire_single_instance` either claims the instance for this process (the primary) or hands
// this start's arguments and working folder to the running primary, which acknowledges them;
// the caller then ends with exit code 0. The primary receives every later start through its
// callback, on a thread of its own ("talvero-instance"), one start at a time, after the
// acknowledgement has gone out.
//
// Where: a folder "<identifier>.instance" (mode 0700, owned by this user; a wider mode is
// narrowed, a folder of another user is refused) in `data_dir` (the shell passes data_root,
// which is created when missing), so the claim belongs to the data it guards, whatever the
// environment of a start. In it "lock" is held with flock by the primary, and the primary
// listens on the Unix socket "socket" (mode 0600). The lock decides who is primary; the kernel
// drops it when the primary dies, also by SIGKILL, so a later start takes over the dead
// instance's socket.
// Both sides check the other's uid with SO_PEERCRED: the primary drops a connection of another
// user (root included) without running the callback, and a second start refuses to hand its
// arguments to a socket served by another user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talvero/common/result.h"

namespace talvero::platform {

struct SingleInstanceError {
  std::string message;  // says what failed, with the system's text
  // A live process holds the claim but took no hand-over in time: this start must not run.
  bool claim_held = false;

  std::string text() const { return message; }
};

// What a later start hands over. Arguments are bytes as the system gave them (not necessarily
// UTF-8).
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

using SecondStartCallback = std::function<void(SecondStart)>;

struct SingleInstanceOptions {
  // Letters, digits, ".", "-" and "_" only (it names a folder).
  std::string identifier;
  // The folder of the data that one instance at a time may use.
  std::filesystem::path data_dir;
  // While another instance holds the claim, keep trying to take it over for this long before
  // handing over: for an instance started by a restart, whose predecessor is about to release
  // the claim or to end. Zero hands over at once.
  std::chrono::milliseconds wait_for_release{0};
  // How long a second start keeps trying to reach the primary (which may be starting or
  // ending) and waits for its acknowledgement.
  std::chrono::milliseconds handover_timeout{3000};
};

// The outcome for this process: primary (holding the claim) or handed over.
class SingleInstance {
 public:
  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();  // releases a held claim

  // False: another instance runs and has taken this start's arguments; exit 0.
  bool is_primary() const;
  // The folder of the lock and the socket.
  const std::filesystem::path& folder() const;

  // Stops listening, removes the socket and lets go of the lock, so that a new instance can
  // become primary at once. Waits for a running callback to return, unless called from the
  // callback itself. Idempotent.
  void release();

  struct State;

 private:
  friend Result<SingleInstance, SingleInstanceError> acquire_single_instance(
      const SingleInstanceOptions&, const SecondStart&, SecondStartCallback);
  explicit SingleInstance(std::filesystem::path folder, std::shared_ptr<State> state);

  std::filesystem::path folder_;
  std::shared_ptr<State> state_;  // null when handed over
};

// `mine` is this start's arguments and working folder, sent when another instance runs.
// Errors: the folder cannot be made or belongs to another user, the lock or socket cannot be
// made, the listener thread cannot start, or (with `claim_held`) the live holder of the claim
// acknowledged no hand-over within `handover_timeout`. The primary gives each hand-over two
// seconds in total to arrive.
Result<SingleInstance, SingleInstanceError> acquire_single_instance(
    const SingleInstanceOptions& options, const SecondStart& mine, SecondStartCallback on_second);

}  // namespace talvero::platform
