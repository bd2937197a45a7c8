#include "talvero/platform/portaudio_audio.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "pulse_devices.h"
#include "talvero/common/thread.h"

namespace talvero::platform {
namespace {

void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}
void silent_jack_message(const char*) {}

AudioBackendError pa_error(PaError code) {
  std::string text = Pa_GetErrorText(code);
  if (code == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && *info->errorText) text += std::string(": ") + info->errorText;
  }
  return {text};
}

std::optional<PaSampleFormat> pa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::kF32:
      return paFloat32;
    case SampleFormat::kI16:
      return paInt16;
    case SampleFormat::kI32:
      return paInt32;
    case SampleFormat::kI24:
      return paInt24;
    case SampleFormat::kI8:
      return paInt8;
    case SampleFormat::kU8:
      return paUInt8;
    default:
      return std::nullopt;
  }
}

// PortAudio's API is not safe to call from several threads at once; every call outside the
// stream callbacks holds this one mutex.
std::mutex& pa_mutex() {
  static std::mutex mu;
  return mu;
}

// One Pa_Initialize, ended when the host and the last of its devices and streams are gone.
struct PaState {
  std::mutex& mu = pa_mutex();
  // By device (PortAudio's index, or the server device's PCM), channels and default rate.
  using ProbeKey = std::tuple<PaDeviceIndex, std::string, int, double>;
  std::map<ProbeKey, std::vector<SupportedConfigRange>> probed;
  ~PaState() {
    std::lock_guard lock(mu);
    Pa_Terminate();
  }
};

struct StreamBox {
  SampleFormat format = SampleFormat::kF32;
  int channels = 0;
  bool input = true;
  InputCallback on_input;
  OutputCallback on_output;
  StreamErrorCallback on_error;
  std::atomic<bool> stopping{false};
  // An input stream that was paused delivers nothing more, even before the sound library has
  // stopped it; held by every delivery, so a pause waits for the one under way.
  std::mutex delivery_mu;
  bool gated = false;
};

int stream_callback(const void* in, void* out, unsigned long frames,
                    const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags, void* user) {
  auto* box = static_cast<StreamBox*>(user);
  const std::size_t samples = frames * static_cast<std::size_t>(box->channels);
  if (box->input) {
    std::lock_guard lock(box->delivery_mu);
    if (box->gated) return paContinue;
    if ((flags & paInputOverflow) && box->on_error) box->on_error({"input overflow"});
    box->on_input(InputBuffer{box->format, in, samples});
  } else {
    if ((flags & paOutputUnderflow) && box->on_error) box->on_error({"output underflow"});
    box->on_output(OutputBuffer{box->format, out, samples});
  }
  return paContinue;
}

void stream_finished(void* user) {
  auto* box = static_cast<StreamBox*>(user);
  if (!box->stopping.load() && box->on_error) box->on_error({"stream ended by the device"});
}

// A stream that no longer runs, waiting to be closed.
struct StoppedStream {
  std::shared_ptr<PaState> pa;
  PaStream* stream = nullptr;
  std::unique_ptr<StreamBox> box;
};

void close_now(StoppedStream stopped) {
  {
    std::lock_guard lock(stopped.pa->mu);
    // A paused input stream may still run (see PaAudioStream::pause).
    if (Pa_IsStreamStopped(stopped.stream) == 0) Pa_AbortStream(stopped.stream);
    Pa_CloseStream(stopped.stream);
  }
  stopped.box.reset();
  stopped.pa.reset();  // the last reference ends PortAudio, which takes the mutex itself
}

// Closing a stream through a sound server waits for the server (some 4 ms with PulseAudio),
// and the end of a recording has nothing to wait for once its stream is stopped: stopped streams
// are closed on a thread of their own. Every open first waits until those closes are done, so
// a device is never held twice by this program.
class StreamCloser {
 public:
  // Made on first use and never destroyed: its thread may run until the process ends.
  static StreamCloser& instance() {
    static StreamCloser* closer = new StreamCloser();
    return *closer;
  }

  void close_later(StoppedStream stopped) {
    std::unique_lock lock(mu_);
    if (!thread_started_) {
      thread_started_ = true;
      auto thread = spawn_named_thread("talvero-audio-close", [this] { serve(); });
      if (thread) {
        thread->detach();
        running_ = true;
      }
    }
    if (!running_) {
      lock.unlock();
      close_now(std::move(stopped));
      return;
    }
    pending_.push_back(std::move(stopped));
    changed_.notify_all();
  }

  void wait_until_closed() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return pending_.empty() && !closing_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return !pending_.empty(); });
      StoppedStream next = std::move(pending_.front());
      pending_.pop_front();
      closing_ = true;
      lock.unlock();
      close_now(std::move(next));
      lock.lock();
      closing_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<StoppedStream> pending_;
  bool closing_ = false;
  bool thread_started_ = false;
  bool running_ = false;
};

class PaAudioStream : public AudioStream {
 public:
  PaAudioStream(std::shared_ptr<PaState> pa, PaStream* stream, std::unique_ptr<StreamBox> box)
      : pa_(std::move(pa)), stream_(stream), box_(std::move(box)) {}
  ~PaAudioStream() override {
    box_->stopping = true;
    StoppedStream stopped{std::move(pa_), stream_, std::move(box_)};
    // A stream that may still run calls back into its owner, who is going away: closed here.
    if (stopped_) {
      StreamCloser::instance().close_later(std::move(stopped));
    } else {
      close_now(std::move(stopped));
    }
  }
  Status<AudioBackendError> play() override {
    std::lock_guard lock(pa_->mu);
    if (abort_pending_) {
      PaError e = Pa_AbortStream(stream_);
      if (e != paNoError && e != paStreamIsStopped) return err(pa_error(e));
      abort_pending_ = false;
    }
    {
      std::lock_guard delivery(box_->delivery_mu);
      box_->gated = false;
    }
    box_->stopping = false;
    stopped_ = false;
    PaError e = Pa_StartStream(stream_);
    if (e != paNoError) return err(pa_error(e));
    return Unit{};
  }
  // Aborts rather than drains: a capture device that has stopped delivering would keep a
  // draining stop waiting for seconds. An input stream only stops delivering here: its abort
  // (a wait for the library's capture thread and the sound server, over a millisecond at the
  // end of every recording) is left to its close, or to the next play.
  Status<AudioBackendError> pause() override {
    box_->stopping = true;
    if (box_->input) {
      std::lock_guard delivery(box_->delivery_mu);
      box_->gated = true;
      abort_pending_ = !stopped_ || abort_pending_;
      stopped_ = true;
      return Unit{};
    }
    std::lock_guard lock(pa_->mu);
    PaError e = Pa_AbortStream(stream_);
    if (e != paNoError && e != paStreamIsStopped) return err(pa_error(e));
    stopped_ = true;
    return Unit{};
  }

 private:
  std::shared_ptr<PaState> pa_;
  PaStream* stream_;
  std::unique_ptr<StreamBox> box_;
  bool stopped_ = true;         // a new stream has not been started
  bool abort_pending_ = false;  // paused input that the library may still run
};

// What a device's configurations and streams are made from.
struct DeviceFacts {
  std::string name;
  int max_input = 0;
  int max_output = 0;
  double sample_rate = 0;
  double input_latency = 0;
  double output_latency = 0;
};

// The ALSA PCM of ALSA's pulse plugin that connects to the server's device of that name.
std::string pulse_pcm(std::string_view device) {
  std::string pcm = "pulse:DEVICE=\"";
  for (char c : device) {
    if (c == '"' || c == '\\') pcm += '\\';
    pcm += c;
  }
  return pcm + '"';
}

// A device of PortAudio's own scan, or one of the sound server's, which PortAudio opens through
// ALSA's pulse plugin by the device's name.
class PaDevice : public AudioDevice {
 public:
  PaDevice(std::shared_ptr<PaState> pa, PaDeviceIndex index) : pa_(std::move(pa)), index_(index) {}

  PaDevice(std::shared_ptr<PaState> pa, const PulseDeviceInfo& device, bool input)
      : pa_(std::move(pa)), index_(paUseHostApiSpecificDeviceSpecification) {
    // The server converts to any format, rate and channel count; its default period is some
    // 10 ms, as PortAudio finds for the plugin.
    server_device_ = DeviceFacts{device.description,
                                 input ? device.channels : 0,
                                 input ? 0 : device.channels,
                                 static_cast<double>(device.sample_rate),
                                 0.01,
                                 0.01};
    pcm_ = pulse_pcm(device.name);
    PaAlsa_InitializeStreamInfo(&alsa_);
    alsa_.deviceString = pcm_.c_str();
  }

  Result<std::string, AudioBackendError> name() override {
    std::lock_guard lock(pa_->mu);
    auto facts = this->facts();
    if (!facts) return err(AudioBackendError{"device is gone"});
    return facts->name;
  }

  Result<std::vector<SupportedConfigRange>, AudioBackendError> supported_input_configs() override {
    StreamCloser::instance().wait_until_closed();  // the probes open the device
    std::lock_guard lock(pa_->mu);
    auto facts = this->facts();
    if (!facts) return err(AudioBackendError{"device is gone"});
    if (facts->max_input <= 0) return err(AudioBackendError{"not an input device"});
    const PaState::ProbeKey key{index_, pcm_, facts->max_input, facts->sample_rate};
    auto cached = pa_->probed.find(key);
    if (cached != pa_->probed.end()) return cached->second;
    std::vector<std::uint32_t> rates = {16000};
    const auto default_rate = static_cast<std::uint32_t>(std::lround(facts->sample_rate));
    if (default_rate != 16000) rates.push_back(default_rate);
    // PortAudio converts between its sample formats itself, so whether a channel count and rate
    // work does not depend on the format asked for: one probe each. Every probe opens the device
    // (through a sound server, a connection of its own), and the first recording waits for them.
    std::vector<SupportedConfigRange> ranges;
    for (std::uint16_t channels = 1; channels <= std::min(facts->max_input, 2); ++channels) {
      const PaStreamParameters params = parameters(channels, paFloat32, facts->input_latency);
      for (std::uint32_t rate : rates) {
        if (Pa_IsFormatSupported(&params, nullptr, rate) != paFormatIsSupported) continue;
        for (SampleFormat format : {SampleFormat::kF32, SampleFormat::kI16, SampleFormat::kI32,
                                    SampleFormat::kI24, SampleFormat::kI8, SampleFormat::kU8}) {
          ranges.push_back({channels, rate, rate, format});
        }
      }
    }
    pa_->probed[key] = ranges;
    return ranges;
  }

  Result<SupportedStreamConfig, AudioBackendError> default_input_config() override {
    return default_config(true);
  }
  Result<SupportedStreamConfig, AudioBackendError> default_output_config() override {
    return default_config(false);
  }

  Result<std::unique_ptr<AudioStream>, AudioBackendError> open_input_stream(
      const StreamConfig& config, SampleFormat format, InputCallback data,
      StreamErrorCallback error) override {
    auto box = std::make_unique<StreamBox>();
    box->input = true;
    box->on_input = std::move(data);
    return open(config, format, std::move(box), std::move(error));
  }

  Result<std::unique_ptr<AudioStream>, AudioBackendError> open_output_stream(
      const StreamConfig& config, SampleFormat format, OutputCallback data,
      StreamErrorCallback error) override {
    auto box = std::make_unique<StreamBox>();
    box->input = false;
    box->on_output = std::move(data);
    return open(config, format, std::move(box), std::move(error));
  }

 private:
  // With the PortAudio mutex held; none when PortAudio no longer knows the device.
  std::optional<DeviceFacts> facts() const {
    if (server_device_) return server_device_;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info || !info->name) return std::nullopt;
    return DeviceFacts{info->name,
                       info->maxInputChannels,
                       info->maxOutputChannels,
                       info->defaultSampleRate,
                       info->defaultLowInputLatency,
                       info->defaultLowOutputLatency};
  }

  PaStreamParameters parameters(int channels, PaSampleFormat format, double latency) {
    return {index_, channels, format, latency, server_device_ ? &alsa_ : nullptr};
  }

  Result<SupportedStreamConfig, AudioBackendError> default_config(bool input) {
    std::lock_guard lock(pa_->mu);
    auto facts = this->facts();
    if (!facts) return err(AudioBackendError{"device is gone"});
    const int max = input ? facts->max_input : facts->max_output;
    if (max <= 0) {
      return err(AudioBackendError{input ? "not an input device" : "not an output device"});
    }
    return SupportedStreamConfig{static_cast<std::uint16_t>(std::min(max, 2)),
                                 static_cast<std::uint32_t>(std::lround(facts->sample_rate)),
                                 SampleFormat::kF32};
  }

  Result<std::unique_ptr<AudioStream>, AudioBackendError> open(const StreamConfig& config,
                                                               SampleFormat format,
                                                               std::unique_ptr<StreamBox> box,
                                                               StreamErrorCallback error) {
    auto pf = pa_format(format);
    if (!pf) {
      return err(AudioBackendError{"sample format " + std::string(sample_format_name(format)) +
                                   " is not supported"});
    }
    box->format = format;
    box->channels = config.channels;
    box->on_error = std::move(error);
    StreamCloser::instance().wait_until_closed();
    std::lock_guard lock(pa_->mu);
    auto facts = this->facts();
    if (!facts) return err(AudioBackendError{"device is gone"});
    const PaStreamParameters params =
        parameters(config.channels, *pf, box->input ? facts->input_latency : facts->output_latency);
    PaStream* stream = nullptr;
    PaError e = Pa_OpenStream(&stream, box->input ? &params : nullptr,
                              box->input ? nullptr : &params, config.sample_rate,
                              paFramesPerBufferUnspecified, paClipOff, stream_callback, box.get());
    if (e != paNoError) return err(pa_error(e));
    Pa_SetStreamFinishedCallback(stream, stream_finished);
    return std::unique_ptr<AudioStream>(new PaAudioStream(pa_, stream, std::move(box)));
  }

  std::shared_ptr<PaState> pa_;
  PaDeviceIndex index_;
  std::optional<DeviceFacts> server_device_;  // set for the sound server's devices
  std::string pcm_;
  PaAlsaStreamInfo alsa_{};
};

class PaHost : public AudioHost {
 public:
  explicit PaHost(std::shared_ptr<PaState> pa) : pa_(std::move(pa)) {}

  std::string_view backend_name() const override { return "portaudio"; }

  Result<AudioDevices, AudioBackendError> input_devices() override { return devices(true); }
  Result<AudioDevices, AudioBackendError> output_devices() override { return devices(false); }

  // The server's default source, never one of its monitors: recording what the speakers play
  // would paste the program's own cues. Without a server, PortAudio's default.
  std::shared_ptr<AudioDevice> default_input_device() override {
    auto source = default_pulse_source();
    if (source) return *source ? std::make_shared<PaDevice>(pa_, **source, true) : nullptr;
    std::lock_guard lock(pa_->mu);
    PaDeviceIndex i = Pa_GetDefaultInputDevice();
    return i == paNoDevice ? nullptr : std::make_shared<PaDevice>(pa_, i);
  }
  std::shared_ptr<AudioDevice> default_output_device() override {
    std::lock_guard lock(pa_->mu);
    PaDeviceIndex i = Pa_GetDefaultOutputDevice();
    return i == paNoDevice ? nullptr : std::make_shared<PaDevice>(pa_, i);
  }

 private:
  // The sound server's devices, never PortAudio's ALSA names for them; without a server (plain
  // ALSA), PortAudio's own.
  Result<AudioDevices, AudioBackendError> devices(bool input) {
    auto listed = input ? list_pulse_sources() : list_pulse_sinks();
    if (!listed) return portaudio_devices(input);
    AudioDevices out;
    for (const PulseDeviceInfo& device : *listed) {
      out.push_back(std::make_shared<PaDevice>(pa_, device, input));
    }
    return out;
  }

  Result<AudioDevices, AudioBackendError> portaudio_devices(bool input) {
    std::lock_guard lock(pa_->mu);
    PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) return err(pa_error(count));
    AudioDevices out;
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (!info) continue;
      if ((input ? info->maxInputChannels : info->maxOutputChannels) > 0) {
        out.push_back(std::make_shared<PaDevice>(pa_, i));
      }
    }
    return out;
  }

  std::shared_ptr<PaState> pa_;
};

}  // namespace

Result<std::unique_ptr<AudioHost>, std::string> open_portaudio_host() {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    snd_lib_error_set_handler(silent_alsa_error);
    jack_set_error_function(silent_jack_message);
    jack_set_info_function(silent_jack_message);
  });
  std::lock_guard lock(pa_mutex());
  PaError e = Pa_Initialize();
  if (e != paNoError) return err(pa_error(e).message);
  // The device scan opens every PCM that ALSA's configuration names, and ALSA keeps each plugin
  // it loaded for that (a52 alone brings in libavcodec and some 70 libraries). Dropping ALSA's
  // global configuration unloads those no open stream holds; the next stream opens read it
  // again and load only the plugin they use. PortAudio reads that configuration only in its
  // scan, and every other PortAudio call waits on the mutex held here.
  snd_config_update_free_global();
  return std::unique_ptr<AudioHost>(new PaHost(std::make_shared<PaState>()));
}

}  // namespace talvero::platform
