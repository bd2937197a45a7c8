// The single-instance claim: an flock'ed lock file and a Unix socket in a private folder.
//
// The socket is addressed through /proc/self/fd/<folder fd>/socket, so the folder that was
// checked is the one used (no path is looked up twice) and a long fallback folder does not hit
// the 108-byte limit of socket addresses.
#include "talvero/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "single_instance_wire.h"
#include "talvero/common/thread.h"
#include "talvero/platform/unique_fd.h"

namespace talvero::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Decides whether this process is the primary instance on a data folder or passes its start to the
// one that is. Whoever gets the exclusive flock binds the socket and runs a listener thread; any
// other start connects to that socket, sends its encoded arguments and waits for a one-byte
// acknowledgement. The lock is what decides, so the socket file is created and removed only while
// it is held. The returned object and the listener thread share one state, which is why the claim
// ends through an explicit release and not by dropping a pointer.
constexpr char kLockName[] = "lock";
constexpr char kSocketName[] = "socket";
// Limits a whole incoming message and, separately, each blocking send of the acknowledgement.
constexpr auto kReadTimeout = 2s;

// The GNU strerror_r may return a static string and leave `buf` untouched, so its return value is
// what counts.
std::string system_text(int code) {
  char buf[256];
  return ::strerror_r(code, buf, sizeof buf);
}

SingleInstanceError failure(std::string what, int code) {
  return SingleInstanceError{std::move(what) + ": " + system_text(code)};
}

// Without a slash the identifier stays a single path component below the data folder. The lambda
// takes unsigned char because isalnum is undefined for negative values.
bool valid_identifier(const std::string& id) {
  return !id.empty() && id != "." && id != ".." &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == '-' || c == '_';
         });
}

// Makes (or checks) the private folder and opens it.
Result<UniqueFd, SingleInstanceError> open_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An error here is dropped on purpose: if the parent is still absent, the mkdir below fails and
  // reports it.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) < 0 && errno != EEXIST) {
    return err(failure("cannot create instance folder " + folder.string(), errno));
  }
  // From here on the checks apply to the opened descriptor, so renaming the path cannot swap the
  // folder between check and use. O_NOFOLLOW refuses a symbolic link as the last component.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return err(failure("cannot open instance folder " + folder.string(), errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) < 0) {
    return err(failure("cannot inspect instance folder " + folder.string(), errno));
  }
  if (st.st_uid != ::geteuid()) {
    return err(SingleInstanceError{"instance folder " + folder.string() + " belongs to uid " +
                                   std::to_string(st.st_uid)});
  }
  // Any group or other bit triggers the change: 0755 & 077 is 055, so the mode becomes 0700, while
  // a folder already at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) < 0) {
    return err(failure("cannot restrict instance folder " + folder.string(), errno));
  }
  return dir;
}

// `dir_fd` must stay open for as long as the address is used. With descriptor 7 the path is
// "/proc/self/fd/7/socket"; even a ten-digit descriptor gives 31 characters and the terminator,
// well within sun_path.
sockaddr_un socket_address(int dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketName;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The kernel supplies these credentials, so the peer cannot choose them. Empty on failure, which
// compares unequal to every uid, so both callers refuse an unknown peer.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return std::nullopt;
  return cred.uid;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // A zero timeval would mean no time-out at all, hence at least 1 ms. 1500 ms becomes 1 s and
  // 500000 us.
  auto ms = std::max<long>(timeout.count(), 1);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops because a send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process; an expired send time-out also
// returns false.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Fills `buf` before `deadline` (a whole message's deadline, not one per byte, so a peer that
// trickles bytes cannot hold the listener); false on end of stream, error or time-out.
bool recv_exact_by(int fd, void* buf, size_t len, Clock::time_point deadline) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    // Rounded up, so a remaining 0.4 ms waits 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Never blocks, even if poll reported data that is gone by now; the loop then returns to poll,
    // which keeps to the deadline.
    ssize_t n = ::recv(fd, p, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Relies on the socket's receive time-out: an expired one shows up as EAGAIN and returns false.
bool recv_exact(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// kRetry covers failures that may pass, such as a holder that has the lock but does not listen
// yet, or one that is just ending. kForeignServer ends the acquisition at once.
enum class Handover { kDone, kRetry, kForeignServer };

struct HandoverAttempt {
  Handover outcome;
  std::string detail;
};

HandoverAttempt try_handover(int dir_fd, const std::string& message,
                             std::chrono::milliseconds timeout) {
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return {Handover::kRetry, "socket: " + system_text(errno)};
  set_timeouts(sock.get(), timeout);
  sockaddr_un addr = socket_address(dir_fd);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return {Handover::kRetry, "connect: " + system_text(errno)};
  }
  // Checked before anything is sent, so the arguments never reach another user's process.
  auto uid = peer_uid(sock.get());
  if (uid != ::geteuid()) {
    return {Handover::kForeignServer,
            "the instance socket is served by uid " + (uid ? std::to_string(*uid) : "unknown")};
  }
  if (!send_all(sock.get(), message)) return {Handover::kRetry, "send: " + system_text(errno)};
  char ack = 0;
  if (!recv_exact(sock.get(), &ack, 1) || ack != detail::kHandoverAck) {
    return {Handover::kRetry, "the running instance did not acknowledge the hand-over"};
  }
  return {Handover::kDone, {}};
}

}  // namespace

// The listener thread holds a shared pointer to this state, so it outlives the SingleInstance when
// a callback releases the claim on the listener thread itself.
struct SingleInstance::State {
  // Kept open for the whole claim: release() removes the socket relative to it.
  UniqueFd dir;
  UniqueFd lock;
  UniqueFd wake;  // eventfd that stops the listener
  std::thread listener;
  std::atomic<bool> released{false};
  SecondStartCallback on_second;

  // The listener owns the listening socket and closes it when it ends.
  void listen_loop(UniqueFd listening) {
    for (;;) {
      pollfd polls[2] = {{listening.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(polls, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is tested first, so a release wins over a connection that is already waiting.
      // The eventfd is never read and therefore stays readable.
      if (polls[1].revents != 0 || released) return;
      if (polls[0].revents == 0) continue;
      UniqueFd conn(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        // The connection stays queued when descriptors or memory run out, so poll would return at
        // once; the pause keeps the loop from spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
          std::this_thread::sleep_for(100ms);
        }
        continue;
      }
      serve(std::move(conn));
    }
  }

  void serve(UniqueFd conn) {
    if (peer_uid(conn.get()) != ::geteuid()) return;  // another user's process: not ours to obey
    set_timeouts(conn.get(), kReadTimeout);
    auto deadline = Clock::now() + kReadTimeout;
    auto start = detail::decode_handover(
        [&](void* buf, size_t len) { return recv_exact_by(conn.get(), buf, len, deadline); });
    if (!start) return;
    // Acknowledged before the callback runs, so the second start does not wait for its work. The
    // acknowledgement means received, not handled.
    if (!send_all(conn.get(), std::string_view(&detail::kHandoverAck, 1))) return;
    conn.reset();
    if (on_second) on_second(std::move(*start));
  }

  // Only the first call acts. The order matters: stop the listener, remove the socket, then give
  // up the lock.
  void release() {
    if (released.exchange(true)) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
    if (listener.joinable()) {
      // A callback may release the claim from the listener thread, which cannot join itself. Once
      // detached, it leaves the loop at the next poll.
      if (listener.get_id() == std::this_thread::get_id()) {
        listener.detach();
      } else {
        listener.join();
      }
    }
    // Still under the lock, so no new primary's socket can be removed here.
    ::unlinkat(dir.get(), kSocketName, 0);
    ::flock(lock.get(), LOCK_UN);  // also for copies of the descriptor in forked children
    lock.reset();
  }
};

SingleInstance::SingleInstance(std::filesystem::path folder, std::shared_ptr<State> state)
    : folder_(std::move(folder)), state_(std::move(state)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
// The old claim is released first, because replacing the pointer alone would leave its listener
// running and its lock held.
SingleInstance& SingleInstance::operator=(SingleInstance&& o) noexcept {
  if (this != &o) {
    release();
    folder_ = std::move(o.folder_);
    state_ = std::move(o.state_);
  }
  return *this;
}
SingleInstance::~SingleInstance() { release(); }

// Stays true after release(), which keeps the state; a start that handed over and a moved-from
// object have none.
bool SingleInstance::is_primary() const { return state_ != nullptr; }
const std::filesystem::path& SingleInstance::folder() const { return folder_; }

void SingleInstance::release() {
  if (state_) state_->release();
}

namespace {

// Must be called with the lock held: a socket file found here is then a leftover, and bind would
// fail on it.
Status<SingleInstanceError> become_primary(const std::shared_ptr<SingleInstance::State>& state,
                                           const std::filesystem::path& folder) {
  int dir = state->dir.get();
  if (::unlinkat(dir, kSocketName, 0) < 0 && errno != ENOENT) {
    return err(failure("cannot remove the old instance socket in " + folder.string(), errno));
  }
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening) return err(failure("cannot create the instance socket", errno));
  sockaddr_un addr = socket_address(dir);
  if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return err(failure("cannot bind the instance socket in " + folder.string(), errno));
  }
  // Connections are refused until listen, so the mode is already 0600 when the first one can
  // succeed.
  if (::fchmodat(dir, kSocketName, 0600, 0) < 0 || ::listen(listening.get(), 16) < 0) {
    return err(failure("cannot listen on the instance socket in " + folder.string(), errno));
  }
  state->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake) return err(failure("cannot create the listener's wake-up", errno));
  // The shared pointer keeps the lambda copyable, while listen_loop still takes sole ownership of
  // the descriptor.
  auto fd = std::make_shared<UniqueFd>(std::move(listening));
  auto thread =
      spawn_named_thread("talvero-instance", [state, fd] { state->listen_loop(std::move(*fd)); });
  if (!thread) {
    return err(SingleInstanceError{"cannot start the instance listener: " + thread.error()});
  }
  state->listener = std::move(thread).value();
  return Unit{};
}

}  // namespace

// Ends as primary, as a finished hand-over (no state) or with an error. With a 500 ms release wait
// and a 3 s hand-over time-out, it tries only the lock for 500 ms, then alternates lock and
// hand-over for about 3 s more.
Result<SingleInstance, SingleInstanceError> acquire_single_instance(
    const SingleInstanceOptions& options, const SecondStart& mine, SecondStartCallback on_second) {
  if (!valid_identifier(options.identifier)) {
    return err(SingleInstanceError{"invalid instance identifier \"" + options.identifier + "\""});
  }
  std::string message = detail::encode_handover(mine);
  // Checked before the lock is tried, so such a start fails even where it would have become
  // primary.
  if (mine.args.size() > detail::kMaxHandoverArgs || message.size() > detail::kMaxHandoverBytes) {
    return err(SingleInstanceError{"too many or too long arguments to hand over"});
  }
  // Beside the data it guards, whatever the environment says: two starts on one data root meet
  // here even when their XDG_RUNTIME_DIR differs.
  std::filesystem::path folder = options.data_dir / (options.identifier + ".instance");
  auto dir = open_private_folder(folder);
  if (!dir) return err(std::move(dir).error());
  // The lock file is never deleted; otherwise two starts could each lock a different file under
  // the same name.
  UniqueFd lock(::openat(dir->get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return err(failure("cannot open the instance lock in " + folder.string(), errno));

  auto stop_waiting = Clock::now() + options.wait_for_release;
  std::optional<Clock::time_point> handover_deadline;
  std::string last_detail;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto state = std::make_shared<SingleInstance::State>();
      state->dir = std::move(dir).value();
      state->lock = std::move(lock);
      state->on_second = std::move(on_second);
      auto primary = become_primary(state, folder);
      if (!primary) {
        // Removes a socket that may already be bound, then drops the lock so that another start
        // can try.
        state->release();
        return err(std::move(primary).error());
      }
      return SingleInstance(folder, std::move(state));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return err(failure("cannot lock " + (folder / kLockName).string(), errno));
    }
    auto now = Clock::now();
    if (now < stop_waiting) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Set once, at the first attempt; later rounds share what is left. Each round tries the lock
    // again first, so this start takes over if the holder ends meanwhile.
    if (!handover_deadline) handover_deadline = now + options.handover_timeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*handover_deadline - now);
    // With 30 ms left the attempt still gets 100 ms per socket operation, so the last one may run
    // past the deadline.
    auto attempt = try_handover(dir->get(), message, std::max(left, 100ms));
    if (attempt.outcome == Handover::kDone) return SingleInstance(folder, nullptr);
    if (attempt.outcome == Handover::kForeignServer) {
      return err(SingleInstanceError{"refusing to hand over to " + folder.string() + ": " +
                                     attempt.detail});
    }
    if (Clock::now() >= *handover_deadline) {
      // The lock is still held, so its holder lives (the kernel drops the lock of a dead one):
      // running beside it would paste twice.
      return err(SingleInstanceError{
          "no running instance answered at " + folder.string() + ": " + attempt.detail,
          /*claim_held=*/true});
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace talvero::platform
