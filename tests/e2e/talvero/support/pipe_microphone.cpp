#include "pipe_microphone.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>

#include "x_session.h"

namespace talvero::e2e {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 320;  // 20 ms at 16 kHz

}  // namespace

PipeMicrophone::PipeMicrophone(const fs::path& dir) : dir_(dir) {
  if (::access("/usr/bin/pulseaudio", X_OK) != 0 || ::access("/usr/bin/pactl", X_OK) != 0) {
    why_ = "pulseaudio is not installed";
    return;
  }
  fs::create_directories(dir_ / "xdg");
  ::chmod((dir_ / "xdg").c_str(), 0700);
  fs::create_directories(dir_ / "home/.config/pulse");
  std::ofstream(dir_ / "home/.config/pulse/client.conf") << "autospawn = no\n";
  fifo_ = (dir_ / "mic.fifo").string();  // the pipe source makes it itself

  const std::vector<std::string> env = client_env();
  const std::string log = "--log-target=file:" + (dir_ / "pulse.log").string();
  const std::string pipe = "module-pipe-source source_name=pipemic file=" + fifo_ +
                           " format=s16le rate=16000 channels=1";
  server_ = ::fork();
  if (server_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execl("/usr/bin/pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
            "--disallow-exit", log.c_str(), "-L", "module-native-protocol-unix", "-L",
            "module-null-sink sink_name=nullsink", "-L", pipe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ready_ && std::chrono::steady_clock::now() < deadline) {
    ready_ = fernhand_e2e::run_to_end({"/usr/bin/pactl", "info"}, env).exit_code == 0;
    if (!ready_) std::this_thread::sleep_for(50ms);
  }
  if (ready_) {
    ready_ = fernhand_e2e::run_to_end({"/usr/bin/pactl", "set-default-source", "pipemic"}, env)
                 .exit_code == 0;
  }
  if (!ready_) {
    why_ = "the private pulseaudio server did not come up";
    return;
  }
  writer_ = std::thread([this] { write_loop(); });
}

PipeMicrophone::~PipeMicrophone() {
  stop_ = true;
  played_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
  }
}

std::vector<std::string> PipeMicrophone::client_env() const {
  return {"XDG_RUNTIME_DIR=" + (dir_ / "xdg").string(), "HOME=" + (dir_ / "home").string(),
          "PULSE_SERVER=unix:" + (dir_ / "xdg/pulse/native").string()};
}

bool PipeMicrophone::wait_for_recording(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::vector<std::string> env = client_env();
  while (true) {
    auto listed = fernhand_e2e::run_to_end({"/usr/bin/pactl", "list", "source-outputs"}, env);
    if (listed.exit_code == 0 && listed.out.find("Corked: no") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool PipeMicrophone::unplug() const {
  return fernhand_e2e::run_to_end({"/usr/bin/pactl", "unload-module", "module-pipe-source"},
                                  client_env())
             .exit_code == 0;
}

void PipeMicrophone::play(const std::vector<std::int16_t>& samples) {
  std::unique_lock lock(mu_);
  queued_ = samples;
  position_ = 0;
  // The server reads only while someone records: a second without progress means it stopped.
  for (std::size_t before = SIZE_MAX; position_ != before;) {
    before = position_;
    if (played_.wait_for(lock, 1s, [&] { return position_ >= queued_.size() || closed_; })) return;
  }
}

void PipeMicrophone::write_loop() {
  // A source that is unloaded leaves the pipe without a reader: the write then fails with EPIPE
  // instead of ending the test with SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Without blocking, so that a server that does not read (no one records) never holds the
  // writer: silence it cannot take is dropped, samples wait for the next tick.
  int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // A small pipe keeps what waits in it short: that backlog would delay every play.
  if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 4096);
  auto next = std::chrono::steady_clock::now();
  while (fd >= 0 && !stop_) {
    std::int16_t chunk[kChunk] = {};
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = std::min(kChunk, queued_.size() - position_);
      std::copy_n(queued_.begin() + static_cast<std::ptrdiff_t>(position_), n, chunk);
    }
    // Writes of up to a pipe's atomic size go in whole or not at all.
    const ssize_t written = ::write(fd, chunk, sizeof chunk);
    if (written < 0 && errno != EAGAIN) break;
    if (written == static_cast<ssize_t>(sizeof chunk)) {
      std::lock_guard lock(mu_);
      position_ += n;
      played_.notify_all();
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(mu_);
  closed_ = true;
  played_.notify_all();
}

}  // namespace talvero::e2e
