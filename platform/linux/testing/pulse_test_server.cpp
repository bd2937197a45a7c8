/*
 * Starts a PulseAudio daemon as a child process, with one module on its command line for each
 * device, and talks to it through pactl. The constructor polls until the server answers, checks
 * the pipes, sets the defaults and then starts one feeder thread per microphone, so feeding begins
 * only once the pipes exist. The threads share `stop_` with the destructor, which sets it and
 * joins them before it ends the server.
 */
#include "testing/pulse_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

extern char** environ;

namespace talvero::testing {
namespace {

using namespace std::chrono_literals;

// The shell's exit status gives the answer: `command -v` returns 0 only when it finds the program.
bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A module argument's value holding a property list with the description.
std::string description_property(const std::string& description) {
  // For Desk mic this gives "device.description='Desk mic'": the outer quotes keep the module
  // argument in one piece at the space, the inner ones the property's value.
  return "\"device.description='" + description + "'\"";
}

}  // namespace

bool PulseTestServer::installed() { return on_path("pulseaudio") && on_path("pactl"); }

PulseTestServer::PulseTestServer(std::vector<TestMicrophone> microphones,
                                 std::vector<TestSpeaker> speakers)
    : xdg_(dir_.path() / "xdg"),
      env_xdg_("XDG_RUNTIME_DIR", xdg_.string()),
      env_home_("HOME", (dir_.path() / "home").string()),
      env_server_("PULSE_SERVER", "unix:" + (xdg_ / "pulse/native").string()) {
  // A feeder whose server went away gets an error from write, not a signal that ends the test.
  ::signal(SIGPIPE, SIG_IGN);
  // The folder must exist before its mode is set; a runtime directory is meant for its owner
  // alone.
  std::filesystem::create_directories(xdg_);
  ::chmod(xdg_.c_str(), 0700);
  // Without this, a pactl call made while the server is still starting could launch another
  // server.
  testutil::write_file(dir_.path() / "home/.config/pulse/client.conf", "autospawn = no\n");

  // `-n` skips the default startup script, so only the modules named here load. Staying in the
  // foreground keeps `pid_` the server's own process, which the destructor signals and waits for.
  std::vector<std::string> args = {"pulseaudio",
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--disallow-exit",
                                   "--log-target=file:" + (dir_.path() / "pulse.log").string(),
                                   "-L",
                                   "module-native-protocol-unix"};
  for (const TestSpeaker& speaker : speakers) {
    args.push_back("-L");
    args.push_back("module-null-sink sink_name=" + speaker.name +
                   " rate=" + std::to_string(speaker.sample_rate) +
                   " channels=" + std::to_string(speaker.channels) +
                   " sink_properties=" + description_property(speaker.description));
  }
  // Kept in the order of `microphones`: the feeder of microphone i opens `fifos[i]`.
  std::vector<std::string> fifos;
  for (const TestMicrophone& mic : microphones) {
    fifos.push_back((dir_.path() / (mic.name + ".fifo")).string());  // the pipe source makes it
    args.push_back("-L");
    // The format must match what `feed` writes: 320 samples of 16 bits at 16000 per second are 20
    // ms.
    args.push_back("module-pipe-source source_name=" + mic.name + " file=" + fifos.back() +
                   " format=s16le rate=16000 channels=1 source_properties=" +
                   description_property(mic.description));
  }
  // These pointers lead into the strings of `args`, so `args` must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // posix_spawnp returns the error number itself. After a failure `pid_` is set back to -1, so the
  // destructor has no process to end, and `ready_` stays false.
  const int spawned = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return;
  }

  // The server loads every module before it serves its first client.
  ready_ = testutil::eventually([this] { return pactl("info").has_value(); }, 20s);
  // One missing pipe is enough to make the whole fixture not ready.
  for (const std::string& fifo : fifos) ready_ = ready_ && std::filesystem::exists(fifo);
  if (!ready_) return;
  if (!microphones.empty()) {
    ready_ = pactl("set-default-source " + microphones.front().name).has_value();
  }
  if (!speakers.empty()) {
    ready_ = ready_ && pactl("set-default-sink " + speakers.front().name).has_value();
  }
  for (std::size_t i = 0; i < microphones.size(); ++i) {
    feeders_.emplace_back([this, fifo = fifos[i], feed = std::move(microphones[i].feed)]() mutable {
      this->feed(std::move(fifo), std::move(feed));
    });
  }
}

// The feeders are joined while the server still runs. The check on `pid_` matters: kill with -1
// would signal every process the test may signal. waitpid then reaps the child.
PulseTestServer::~PulseTestServer() {
  stop_ = true;
  for (std::thread& feeder : feeders_) feeder.join();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string PulseTestServer::log() const { return testutil::read_file(dir_.path() / "pulse.log"); }

// A nonzero exit status discards the text already read, so a caller never takes partial output for
// an answer.
std::optional<std::string> PulseTestServer::pactl(const std::string& arguments) const {
  FILE* out = ::popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  if (::pclose(out) != 0) return std::nullopt;
  return text;
}

// Joins two listings by sink index: a sink line "0 desk" and an input line "7 0" give "desk". A
// speaker appears once per stream, and a failed listing gives the same empty result as silence.
std::vector<std::string> PulseTestServer::speakers_playing() const {
  // "index name driver ..." and "index sink-index client driver ..."
  auto sinks = pactl("list short sinks");
  auto inputs = pactl("list short sink-inputs");
  if (!sinks || !inputs) return {};
  std::map<std::string, std::string> name_of;
  std::istringstream sink_lines(*sinks);
  for (std::string line; std::getline(sink_lines, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) name_of[index] = name;
  }
  std::vector<std::string> playing;
  std::istringstream input_lines(*inputs);
  for (std::string line; std::getline(input_lines, line);) {
    std::istringstream fields(line);
    std::string index, sink;
    // The listings come from separate calls, so a sink may be absent from the first; its index
    // then stands in for the name.
    if (fields >> index >> sink) playing.push_back(name_of.count(sink) ? name_of[sink] : sink);
  }
  return playing;
}

void PulseTestServer::feed(std::string fifo, SampleFeed feed) {
  // Opening for writing waits until the pipe has a reader. O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile, such as pactl.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Deadlines advance from this start by fixed steps, so the time spent making and writing samples
  // does not add up to drift.
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    std::int16_t chunk[320];
    for (std::int16_t& sample : chunk) sample = feed();
    // A source nobody records from may stop reading: the wait for room looks at `stop_`.
    pollfd room{fd, POLLOUT, 0};
    // poll returns 0 on a timeout, so `stop_` is looked at about every 20 ms; room or an error
    // ends the wait.
    while (!stop_ && ::poll(&room, 1, 20) == 0) {
    }
    // A chunk is 640 bytes; a failed or short write ends this feeder.
    if (stop_ || ::write(fd, chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk)) break;
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  ::close(fd);
}

}  // namespace talvero::testing
