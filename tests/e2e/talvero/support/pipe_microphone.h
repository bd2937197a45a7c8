// PipeMicrophone: a private PulseAudio server whose default source is a pipe that this object
// feeds, so a program started with `client_env()` records exactly the samples played here
// (through PortAudio, ALSA's default device and the server). Silence is written between plays,
// paced in real time 20 ms at a time, so the source always has a writer. The server and the
// writer end with the object.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvero::e2e {

class PipeMicrophone {
 public:
  // Runs the server in `dir` (which must exist); `ready()` tells whether it came up.
  explicit PipeMicrophone(const std::filesystem::path& dir);
  ~PipeMicrophone();
  PipeMicrophone(const PipeMicrophone&) = delete;
  PipeMicrophone& operator=(const PipeMicrophone&) = delete;

  // False when pulseaudio is missing or did not start; `why()` says which.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

  // What a client needs to reach this server and no other: the server's socket, and a private
  // HOME whose client.conf forbids starting a server of its own.
  std::vector<std::string> client_env() const;

  // Waits until a program records from the server with its stream running (not corked), so that
  // what is played next reaches it whole; false after `limit`.
  bool wait_for_recording(std::chrono::milliseconds limit) const;

  // Pulls the microphone out: its source leaves the server, whose default source then falls
  // back to the speaker's monitor. False when pactl failed.
  bool unplug() const;

  // Plays 16 kHz mono samples in real time and returns once the last one is written, or once
  // the server has taken none for a second (it stopped reading).
  void play(const std::vector<std::int16_t>& samples);

 private:
  void write_loop();

  std::filesystem::path dir_;
  std::string fifo_;
  pid_t server_ = -1;
  bool ready_ = false;
  std::string why_;

  std::mutex mu_;
  std::condition_variable played_;
  std::vector<std::int16_t> queued_;
  std::size_t position_ = 0;
  bool closed_ = false;  // the writer has given up on the pipe
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace talvero::e2e
