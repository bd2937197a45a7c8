/*
 * Keeps one log file per process and writes each message to it as a single line of bounded length.
 * `open_session_log` puts the descriptor and the path into two process-wide slots, each with its
 * own lock, and `write_log_line` appends through the first; with no log open its lines are
 * dropped. Startup marks and panics go through the same function under their own tags. The clock
 * given at opening is not owned and has to live until the log is closed or replaced.
 */
#include "talvero/store/session_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "talvero/common/thread.h"
#include "talvero/platform/atomic_file.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"

namespace talvero::store {
namespace {

// The file slot: the open log's descriptor, -1 while none is open.
struct FileSlot {
  std::mutex mu;
  int fd = -1;
};
FileSlot& file_slot() {
  static FileSlot slot;
  return slot;
}

// Kept apart from the descriptor so that asking for the path does not wait for a line being
// written.
struct PathSlot {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
};
PathSlot& path_slot() {
  static PathSlot slot;
  return slot;
}

// The clock of the open log; null means the system clock.
std::atomic<Clock*> log_clock{nullptr};

Clock& current_log_clock() {
  Clock* c = log_clock.load();
  return c != nullptr ? *c : system_clock();
}

}  // namespace

std::string utc_timestamp() { return utc_timestamp(system_clock()); }

std::string utc_timestamp(Clock& clock) {
  int64_t seconds = clock.unix_seconds();
  return format_utc_timestamp(seconds < 0 ? 0 : seconds);
}

std::string to_single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Replaces byte for byte, so the length stays the same and \r\n becomes two blanks.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string bound_log_message(std::string_view message) {
  if (message.size() <= kMaxLogMessageBytes) return std::string(message);
  // Hands over just the part that can be kept, with the remainder as a count, so a huge message is
  // never copied whole.
  return bound_log_message(message.substr(0, kMaxLogMessageBytes),
                           message.size() - kMaxLogMessageBytes);
}

std::string bound_log_message(std::string_view kept, std::size_t dropped) {
  if (kept.size() > kMaxLogMessageBytes) {
    dropped += kept.size() - kMaxLogMessageBytes;
    kept = kept.substr(0, kMaxLogMessageBytes);
  }
  if (dropped == 0) return std::string(kept);
  // A UTF-8 sequence that the cut went through goes with the cut part.
  std::size_t end = kept.size();
  // Walks back over at most three continuation bytes to the byte that should lead them. If the
  // text ends in E2 82, that byte is E2, which announces three bytes where two are present, so the
  // cut moves in front of it. With E2 82 AC the sequence is complete and stays.
  std::size_t lead = end;
  while (lead > 0 && end - lead < 3 &&
         (static_cast<unsigned char>(kept[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead > 0) {
    auto byte = static_cast<unsigned char>(kept[lead - 1]);
    // Bytes of 0xF8 and above lead nothing in UTF-8; they count as one byte, so such data is not
    // shortened further.
    std::size_t length = byte >= 0xF8   ? 1
                         : byte >= 0xF0 ? 4
                         : byte >= 0xE0 ? 3
                         : byte >= 0xC0 ? 2
                                        : 1;
    if (end - (lead - 1) < length) end = lead - 1;
  }
  dropped += kept.size() - end;
  // The note comes on top of the limit, so the result may be longer than `kMaxLogMessageBytes`.
  return fmt::format("{} [... {} bytes cut]", kept.substr(0, end), dropped);
}

void write_log_line(std::string_view tag, std::string_view message) {
  // The message is bounded first, so line breaks are replaced in the kept part alone. The line is
  // complete before the lock is taken, which keeps the lock short.
  std::string line = fmt::format("{} [{}] {}\n", utc_timestamp(current_log_clock()), tag,
                                 to_single_line(bound_log_message(message)));
  FileSlot& slot = file_slot();
  std::lock_guard lock(slot.mu);
  // A log line that cannot be written is lost, whole: a full disk leaves no torn line.
  if (slot.fd >= 0) (void)platform::append_whole(slot.fd, line);
}

void StartupMarks::mark(std::string_view message) {
  MonoTime now = clock_.mono_now();
  MonoTime first;
  {
    std::lock_guard lock(mu_);
    // The first mark sets the origin and therefore reads +0ms itself.
    if (!first_) first_ = now;
    first = *first_;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - first).count();
  write_log_line("startup", fmt::format("+{}ms {}", ms, to_single_line(message)));
}

void log_startup_mark(std::string_view message) {
  // Made at the first call and kept for the whole process, so the count runs on when a log is
  // closed and another opened.
  static StartupMarks marks(system_clock());
  marks.mark(message);
}

std::optional<std::filesystem::path> session_log_path() {
  PathSlot& slot = path_slot();
  std::lock_guard lock(slot.mu);
  return slot.path;
}

std::optional<std::filesystem::path> open_session_log(const SessionLogOptions& options) {
  Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  std::filesystem::path dir = logs_dir();
  if (auto made = create_private_folders(dir); !made) {
    fmt::print(stderr, "[diagnostics] log directory failed: {}\n", made.error().message);
    return std::nullopt;
  }
  std::string stamp = utc_timestamp(clock);
  // Cuts "2025-03-04T05:06:07Z" to "2025-03-04". The name is fixed at opening, so lines after
  // midnight still go to this file.
  std::string date = stamp.substr(0, stamp.find('T'));
  std::filesystem::path path = dir / fmt::format("talvero-{}.log", date);
  // Only a regular file: a FIFO in the log's place must not hold the start.
  auto opened = platform::open_append_file(path);
  if (!opened) {
    fmt::print(stderr, "[diagnostics] log file open failed: {}\n", opened.error().message);
    return std::nullopt;
  }
  const int fd = *opened;
  {
    PathSlot& slot = path_slot();
    std::lock_guard lock(slot.mu);
    slot.path = path;
  }
  {
    FileSlot& slot = file_slot();
    std::lock_guard lock(slot.mu);
    // Closed and replaced under the lock that writers hold, so no line goes to a descriptor that
    // is already closed.
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = fd;
    log_clock.store(options.clock);
  }
  if (options.redirect_standard_streams) {
    // Text still buffered belongs to the old destination and has to leave before the descriptors
    // change.
    std::fflush(stderr);
    std::fflush(stdout);
    // dup2 leaves the copies inheritable, so children's standard error lands here as well.
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  // Follows the block above because `write_log_line` takes the same lock, which cannot be taken
  // twice by one thread.
  write_log_line("diagnostics", fmt::format("session started; log={}", path.string()));
  return path;
}

void close_session_log() {
  {
    FileSlot& slot = file_slot();
    std::lock_guard lock(slot.mu);
    // Streams redirected at opening have descriptors of their own and keep pointing at the file.
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = -1;
    log_clock.store(nullptr);
  }
  PathSlot& slot = path_slot();
  std::lock_guard lock(slot.mu);
  slot.path.reset();
}

void install_panic_log_hook() {
  set_panic_handler([](std::string_view thread_name, std::string_view message) {
    // The line break after the thread name becomes a blank in the log.
    write_log_line("panic", fmt::format("panicked at thread '{}':\n{}", thread_name, message));
    // The standard text follows, as it would without the hook.
    fmt::print(stderr, "thread '{}' panicked: {}\n", thread_name, message);
  });
}

}  // namespace talvero::store
