/*
 * Simulates microphones, speakers and their host in memory, without a thread of its own: sound
 * moves only inside pump, pull or a speaker stream's play. A device keeps its state in a
 * mutex-guarded Shared and lists its streams by weak reference, while the FakeStream given to the
 * caller owns the StreamState. pump cuts the signal into buffers and hands them to the playing
 * input streams; pull_from asks an output stream for buffers and stores them as floats. Where both
 * locks are held, the device's is taken before the stream's. Callbacks run with the stream's lock
 * held and the device's released.
 */
#include "talvero/platform/fake_audio.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "talvero/platform/wav.h"

namespace talvero::platform {
namespace {

// Copies the samples as they lie in memory. Nothing checks that T fits `format`, so the callers
// below have to pair them correctly.
template <typename T>
FakeSignal make_signal(SampleFormat format, std::uint32_t rate, std::uint16_t channels,
                       std::span<const T> samples) {
  FakeSignal s;
  s.format = format;
  s.sample_rate = rate;
  s.channels = channels;
  s.bytes.resize(samples.size_bytes());
  std::memcpy(s.bytes.data(), samples.data(), samples.size_bytes());
  return s;
}

AudioBackendError backend_error(const std::string& text) { return {text}; }

// One open stream of either direction. `mu` is held around every callback, so the stream's
// destructor returns only once no callback runs.
struct StreamState {
  // Not recursive: a callback that pauses or destroys its own stream would wait for a lock its own
  // thread already holds.
  std::mutex mu;
  // Cleared by the stream's destructor. The state itself can live on for a while, because pump and
  // pull hold shared pointers to it.
  bool alive = true;
  bool playing = false;
  // Keeps the error callback to one call at most per stream.
  bool error_sent = false;
  SupportedStreamConfig config;
  InputCallback input;
  OutputCallback output;
  StreamErrorCallback error;
};

class FakeStream : public AudioStream {
 public:
  FakeStream(std::shared_ptr<StreamState> state, std::function<void()> on_play,
             std::optional<std::string> play_fault)
      : state_(std::move(state)),
        on_play_(std::move(on_play)),
        play_fault_(std::move(play_fault)) {}
  ~FakeStream() override {
    std::lock_guard lock(state_->mu);
    state_->alive = false;
    state_->playing = false;
  }
  // A play fault returns before anything changes, so the stream stays paused. Otherwise `playing`
  // is set first, because the speaker's hook pulls only from a playing stream. The lock is
  // released before the hook runs, since pull_from takes the same one.
  Status<AudioBackendError> play() override {
    if (play_fault_) return err(backend_error(*play_fault_));
    {
      std::lock_guard lock(state_->mu);
      state_->playing = true;
    }
    if (on_play_) on_play_();
    return Unit{};
  }
  Status<AudioBackendError> pause() override {
    std::lock_guard lock(state_->mu);
    state_->playing = false;
    return Unit{};
  }

 private:
  std::shared_ptr<StreamState> state_;
  std::function<void()> on_play_;
  // Copied when the stream is opened, so a fault set later affects only streams opened after it.
  std::optional<std::string> play_fault_;
};

// Drops streams that are gone and returns the playing ones.
std::vector<std::shared_ptr<StreamState>> live_streams(
    std::vector<std::weak_ptr<StreamState>>& streams, bool playing_only) {
  // The caller holds the device's lock, which guards `streams`. With `playing_only` false, paused
  // streams are returned as well.
  std::vector<std::shared_ptr<StreamState>> out;
  std::vector<std::weak_ptr<StreamState>> kept;
  for (auto& w : streams) {
    auto s = w.lock();
    if (!s) continue;
    std::lock_guard lock(s->mu);
    // lock() can still succeed after the stream was destroyed, while a running pump or pull holds
    // the state. This flag decides then.
    if (!s->alive) continue;
    // Paused streams stay in the list, otherwise a later play would not be noticed.
    kept.push_back(w);
    if (!playing_only || s->playing) out.push_back(s);
  }
  streams = std::move(kept);
  return out;
}

std::vector<std::uint8_t> silence(SampleFormat format, std::size_t samples) {
  std::vector<std::uint8_t> bytes(samples * sample_format_bytes(format), 0);
  if (format == SampleFormat::kU16) {
    // The middle of the unsigned range is 0x8000, so zero bytes would be full negative swing and
    // not silence. Stored in little-endian order, the 0x80 is the second byte of each sample: two
    // samples become 00 80 00 80.
    for (std::size_t i = 0; i < samples; ++i) bytes[2 * i + 1] = 0x80;
  }
  return bytes;
}

}  // namespace

std::size_t FakeSignal::frames() const {
  // Zero channels count as one to avoid a division by zero, and the division below drops an
  // incomplete last frame. In 16-bit stereo a frame has 4 bytes, so 1920 bytes are 480 frames.
  const std::size_t frame_bytes = sample_format_bytes(format) * std::max<std::size_t>(channels, 1);
  return bytes.size() / frame_bytes;
}

FakeSignal FakeSignal::f32(std::uint32_t rate, std::uint16_t channels, std::span<const float> s) {
  return make_signal(SampleFormat::kF32, rate, channels, s);
}
FakeSignal FakeSignal::i16(std::uint32_t rate, std::uint16_t channels, std::span<const int16_t> s) {
  return make_signal(SampleFormat::kI16, rate, channels, s);
}
FakeSignal FakeSignal::u16(std::uint32_t rate, std::uint16_t channels,
                           std::span<const uint16_t> s) {
  return make_signal(SampleFormat::kU16, rate, channels, s);
}

// Fails with a text when the file cannot be opened, does not decode, or has another sample format
// than the two below. The samples are taken over without conversion, so a stream has to be opened
// with the file's own rate, channels and format.
Result<FakeSignal, std::string> FakeSignal::wav_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("cannot open " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  auto wav = decode_wav(bytes);
  if (!wav) return err(wav.error());
  FakeSignal s;
  if (wav->format_tag == kWavFormatPcm && wav->bits_per_sample == 16) {
    s.format = SampleFormat::kI16;
  } else if (wav->format_tag == kWavFormatFloat && wav->bits_per_sample == 32) {
    s.format = SampleFormat::kF32;
  } else {
    return err(std::string("only 16-bit PCM and 32-bit float files play"));
  }
  s.sample_rate = wav->sample_rate;
  s.channels = wav->channels;
  s.bytes = std::move(wav->data);
  return s;
}

// ---- FakeOneWayDevice

Result<std::vector<SupportedConfigRange>, AudioBackendError>
FakeOneWayDevice::supported_input_configs() {
  // A direction the device does not have answers with an error rather than an empty list, so a
  // caller can tell it from a device without configurations.
  return err(backend_error("fake: not an input device"));
}

Result<SupportedStreamConfig, AudioBackendError> FakeOneWayDevice::default_input_config() {
  return err(backend_error("fake: not an input device"));
}

Result<SupportedStreamConfig, AudioBackendError> FakeOneWayDevice::default_output_config() {
  return err(backend_error("fake: not an output device"));
}

Result<std::unique_ptr<AudioStream>, AudioBackendError> FakeOneWayDevice::open_input_stream(
    const StreamConfig&, SampleFormat, InputCallback, StreamErrorCallback) {
  return err(backend_error("fake: not an input device"));
}

Result<std::unique_ptr<AudioStream>, AudioBackendError> FakeOneWayDevice::open_output_stream(
    const StreamConfig&, SampleFormat, OutputCallback, StreamErrorCallback) {
  return err(backend_error("fake: not an output device"));
}

// ---- FakeMicrophone

struct FakeMicrophone::Shared {
  std::mutex mu;
  std::string name;
  FakeDeviceFaults faults;
  std::optional<FakeSignal> signal;
  std::optional<SupportedStreamConfig> default_config;
  std::vector<SupportedConfigRange> ranges;
  std::size_t buffer_frames = 480;
  // Shared by all streams of the microphone: a stream opened later carries on where the signal
  // stands, and does not start from the beginning.
  std::size_t position = 0;  // frames of the signal delivered
  // Buffers still to be delivered before the device disappears. Without a value it stays.
  std::optional<std::size_t> vanish_countdown;
  std::string vanish_text;
  // Stays set once the device is gone: pump then delivers nothing and opening a stream fails.
  bool vanished = false;
  std::vector<std::weak_ptr<StreamState>> streams;
  int opened = 0;
  std::optional<SupportedStreamConfig> last_opened;
};

FakeMicrophone::FakeMicrophone(std::string name) : s_(std::make_shared<Shared>()) {
  s_->name = std::move(name);
}

void FakeMicrophone::set_signal(FakeSignal signal) {
  std::lock_guard lock(s_->mu);
  s_->signal = std::move(signal);
  // Also needed for a shorter signal: a position beyond its end would make the unsigned count of
  // remaining frames in pump wrap around.
  s_->position = 0;
}

void FakeMicrophone::set_default_config(SupportedStreamConfig config) {
  std::lock_guard lock(s_->mu);
  s_->default_config = config;
}

void FakeMicrophone::set_supported_configs(std::vector<SupportedConfigRange> ranges) {
  std::lock_guard lock(s_->mu);
  s_->ranges = std::move(ranges);
}

void FakeMicrophone::set_buffer_frames(std::size_t frames) {
  std::lock_guard lock(s_->mu);
  // With 0 frames pump would count buffers without moving through the signal.
  s_->buffer_frames = std::max<std::size_t>(frames, 1);
}

// The reference is used without the lock, so change faults only while no other thread calls into
// the device.
FakeDeviceFaults& FakeMicrophone::faults() { return s_->faults; }

// With 2, two buffers arrive as usual and the third round reports `text` to the playing streams
// instead. With 0 the next round does so.
void FakeMicrophone::vanish_after(std::size_t buffers, std::string text) {
  std::lock_guard lock(s_->mu);
  s_->vanish_countdown = buffers;
  s_->vanish_text = std::move(text);
}

void FakeMicrophone::rewind() {
  std::lock_guard lock(s_->mu);
  s_->position = 0;
}

// Delivers up to `max_buffers` buffers on the calling thread and returns how many rounds it made;
// a buffer that goes to several streams counts once. It stops early when the device is gone, no
// stream is playing or the signal has ended. Each round picks its data under the device's lock,
// releases it, lets the clock run and then calls the streams.
std::size_t FakeMicrophone::pump(std::size_t max_buffers, Clock* clock) {
  std::size_t delivered = 0;
  while (delivered < max_buffers) {
    std::vector<std::shared_ptr<StreamState>> targets;
    std::vector<std::uint8_t> chunk;
    std::size_t frames = 0;
    std::uint32_t rate = 0;
    bool vanish_now = false;
    std::string vanish_text;
    {
      std::lock_guard lock(s_->mu);
      if (s_->vanished) break;
      targets = live_streams(s_->streams, true);
      // Leaves before the position moves, so no part of the signal is lost while nobody listens.
      if (targets.empty()) break;
      // Tested before the end of the signal, so a device whose signal lasts exactly as long as the
      // countdown still reports its loss.
      if (s_->vanish_countdown && *s_->vanish_countdown == 0) {
        s_->vanished = true;
        vanish_now = true;
        vanish_text = s_->vanish_text;
      } else if (s_->signal) {
        const FakeSignal& sig = *s_->signal;
        const std::size_t left = sig.frames() - s_->position;
        if (left == 0) break;
        // The last buffer may be shorter: 1000 frames in buffers of 480 arrive as 480, 480 and 40.
        frames = std::min(s_->buffer_frames, left);
        const std::size_t frame_bytes = sample_format_bytes(sig.format) * sig.channels;
        auto from = sig.bytes.begin() + s_->position * frame_bytes;
        chunk.assign(from, from + frames * frame_bytes);
        s_->position += frames;
        rate = sig.sample_rate;
      } else {
        // `chunk` stays empty here. The silence is made further down for each stream, because
        // their formats and channel counts can differ.
        frames = s_->buffer_frames;
      }
      if (s_->vanish_countdown && !vanish_now) --*s_->vanish_countdown;
    }
    if (vanish_now) {
      for (auto& st : targets) {
        std::lock_guard lock(st->mu);
        // The flag is set even for a stream without an error callback. This round is not part of
        // the returned count.
        if (st->alive && !st->error_sent && st->error) st->error({vanish_text});
        st->error_sent = true;
      }
      break;
    }
    if (clock) {
      // Without a signal the first stream's rate sets the pace. 480 frames at 48000 Hz are
      // 10,000,000 ns, or 10 ms. The clock moves before the callbacks, as a recorded buffer is
      // available only once its time has passed.
      const std::uint32_t r = rate ? rate : targets.front()->config.sample_rate;
      if (r) clock->sleep_for(std::chrono::nanoseconds(frames * 1000000000ull / r));
    }
    for (auto& st : targets) {
      std::lock_guard lock(st->mu);
      // Asked again because a stream may have been paused or destroyed since the targets were
      // gathered, for instance by a callback earlier in this round.
      if (!st->alive || !st->playing || !st->input) continue;
      std::vector<std::uint8_t> quiet;
      const std::vector<std::uint8_t>* bytes = &chunk;
      if (chunk.empty()) {
        quiet = silence(st->config.format, frames * st->config.channels);
        bytes = &quiet;
      }
      // The length counts samples over all channels, not frames. The bytes belong to this round,
      // so a callback must copy what it wants to keep.
      InputBuffer buf{st->config.format, bytes->data(),
                      bytes->size() / sample_format_bytes(st->config.format)};
      st->input(buf);
    }
    ++delivered;
  }
  return delivered;
}

int FakeMicrophone::streams_opened() const {
  std::lock_guard lock(s_->mu);
  return s_->opened;
}

int FakeMicrophone::streams_alive() const {
  std::lock_guard lock(s_->mu);
  // Paused streams count too; only destroyed ones are left out.
  return static_cast<int>(live_streams(s_->streams, false).size());
}

std::optional<SupportedStreamConfig> FakeMicrophone::last_opened() const {
  std::lock_guard lock(s_->mu);
  return s_->last_opened;
}

Result<std::string, AudioBackendError> FakeMicrophone::name() {
  std::lock_guard lock(s_->mu);
  if (s_->faults.name) return err(backend_error(*s_->faults.name));
  return s_->name;
}

Result<std::vector<SupportedConfigRange>, AudioBackendError>
FakeMicrophone::supported_input_configs() {
  std::lock_guard lock(s_->mu);
  if (s_->faults.supported_configs) return err(backend_error(*s_->faults.supported_configs));
  return s_->ranges;
}

// A fault comes first, then the configuration set by the test, then one derived from the signal.
// With none of these the answer is an error.
Result<SupportedStreamConfig, AudioBackendError> FakeMicrophone::default_input_config() {
  std::lock_guard lock(s_->mu);
  if (s_->faults.default_config) return err(backend_error(*s_->faults.default_config));
  if (s_->default_config) return *s_->default_config;
  if (s_->signal)
    return SupportedStreamConfig{s_->signal->channels, s_->signal->sample_rate, s_->signal->format};
  return err(backend_error("fake: no default config"));
}

Result<std::unique_ptr<AudioStream>, AudioBackendError> FakeMicrophone::open_input_stream(
    const StreamConfig& config, SampleFormat format, InputCallback data,
    StreamErrorCallback error) {
  std::lock_guard lock(s_->mu);
  if (s_->faults.open) return err(backend_error(*s_->faults.open));
  if (s_->vanished) return err(backend_error("fake: device is gone"));
  // pump passes the signal's bytes on unconverted, so a stream must match them exactly. Without a
  // signal any configuration is accepted, as the silence is made to fit.
  if (s_->signal &&
      (config.channels != s_->signal->channels || config.sample_rate != s_->signal->sample_rate ||
       format != s_->signal->format)) {
    return err(backend_error("fake: stream config not supported"));
  }
  auto state = std::make_shared<StreamState>();
  state->config = {config.channels, config.sample_rate, format};
  state->input = std::move(data);
  state->error = std::move(error);
  // Stored as a weak reference, so the device does not keep a stream alive that its owner has
  // dropped.
  s_->streams.push_back(state);
  ++s_->opened;
  s_->last_opened = state->config;
  // The stream starts paused, and playing it delivers nothing by itself: input comes only from
  // pump.
  return std::unique_ptr<AudioStream>(new FakeStream(state, nullptr, s_->faults.play));
}

// ---- FakeSpeaker

struct FakeSpeaker::Shared {
  mutable std::mutex mu;
  std::string name;
  SupportedStreamConfig default_config;
  FakeDeviceFaults faults;
  std::size_t buffer_frames = 480;
  // Buffers taken from a stream inside its own play call. With 0 only pull takes any.
  std::size_t pull_on_play = 0;
  std::vector<std::weak_ptr<StreamState>> streams;
  int opened = 0;
  std::optional<SupportedStreamConfig> last_opened;
  // Interleaved samples in the order they were pulled. Several streams are appended one after
  // another, not mixed.
  std::vector<float> received;
};

namespace {

// Takes up to `buffers` buffers from one stream and returns how many it filled. The two locks are
// held in turn and never together, so the size is read first, the callback runs under the stream's
// lock, and the result is stored under the device's.
std::size_t pull_from(FakeSpeaker::Shared& s, const std::shared_ptr<StreamState>& st,
                      std::size_t buffers) {
  std::size_t filled = 0;
  for (std::size_t i = 0; i < buffers; ++i) {
    std::size_t frames;
    {
      std::lock_guard lock(s.mu);
      frames = s.buffer_frames;
    }
    std::vector<std::uint8_t> bytes;
    SampleFormat format;
    {
      std::lock_guard lock(st->mu);
      // Checked before each buffer, so a stream paused or destroyed in between ends the loop
      // early.
      if (!st->alive || !st->playing || !st->output) break;
      format = st->config.format;
      const std::size_t samples = frames * st->config.channels;
      // Filled with silence beforehand, so whatever the callback leaves unwritten is recorded as
      // silence.
      bytes = silence(format, samples);
      st->output(OutputBuffer{format, bytes.data(), samples});
    }
    std::lock_guard lock(s.mu);
    const std::size_t n = bytes.size() / sample_format_bytes(format);
    for (std::size_t k = 0; k < n; ++k) {
      float v = 0;
      if (format == SampleFormat::kF32) {
        std::memcpy(&v, bytes.data() + 4 * k, 4);
      } else if (format == SampleFormat::kI16) {
        int16_t x;
        std::memcpy(&x, bytes.data() + 2 * k, 2);
        // 32767 becomes 1.0, while -32768 falls slightly below -1.0.
        v = static_cast<float>(x) / 32767.0f;
      } else if (format == SampleFormat::kU16) {
        uint16_t x;
        std::memcpy(&x, bytes.data() + 2 * k, 2);
        // Maps 0 to -1 and 65535 to 1. The silent value 32768 comes out at about 0.000015, so
        // tests of unsigned output need a small tolerance.
        v = static_cast<float>(x) / 65535.0f * 2.0f - 1.0f;
      }
      s.received.push_back(v);
    }
    ++filled;
  }
  return filled;
}

}  // namespace

FakeSpeaker::FakeSpeaker(std::string name, SupportedStreamConfig default_config)
    : s_(std::make_shared<Shared>()) {
  s_->name = std::move(name);
  s_->default_config = default_config;
}

void FakeSpeaker::set_buffer_frames(std::size_t frames) {
  std::lock_guard lock(s_->mu);
  s_->buffer_frames = std::max<std::size_t>(frames, 1);
}

void FakeSpeaker::set_pull_on_play(std::size_t buffers) {
  std::lock_guard lock(s_->mu);
  s_->pull_on_play = buffers;
}

FakeDeviceFaults& FakeSpeaker::faults() { return s_->faults; }

std::size_t FakeSpeaker::pull(std::size_t buffers) {
  std::vector<std::shared_ptr<StreamState>> targets;
  {
    std::lock_guard lock(s_->mu);
    // Only gathered under the lock: pull_from takes the same lock for each buffer and would block
    // if it were still held.
    targets = live_streams(s_->streams, true);
  }
  std::size_t filled = 0;
  // Adds up over the streams: two playing streams asked for 3 buffers give up to 6, unlike pump,
  // which counts rounds.
  for (auto& st : targets) filled += pull_from(*s_, st, buffers);
  return filled;
}

std::vector<float> FakeSpeaker::received() const {
  std::lock_guard lock(s_->mu);
  return s_->received;
}

int FakeSpeaker::streams_opened() const {
  std::lock_guard lock(s_->mu);
  return s_->opened;
}

int FakeSpeaker::streams_alive() const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(live_streams(s_->streams, false).size());
}

std::optional<SupportedStreamConfig> FakeSpeaker::last_opened() const {
  std::lock_guard lock(s_->mu);
  return s_->last_opened;
}

Result<std::string, AudioBackendError> FakeSpeaker::name() {
  std::lock_guard lock(s_->mu);
  if (s_->faults.name) return err(backend_error(*s_->faults.name));
  return s_->name;
}

Result<SupportedStreamConfig, AudioBackendError> FakeSpeaker::default_output_config() {
  std::lock_guard lock(s_->mu);
  if (s_->faults.default_config) return err(backend_error(*s_->faults.default_config));
  return s_->default_config;
}

Result<std::unique_ptr<AudioStream>, AudioBackendError> FakeSpeaker::open_output_stream(
    const StreamConfig& config, SampleFormat format, OutputCallback data,
    StreamErrorCallback error) {
  // Unlike the microphone, the speaker accepts any configuration, since pull_from converts what it
  // receives by the stream's own format.
  std::lock_guard lock(s_->mu);
  if (s_->faults.open) return err(backend_error(*s_->faults.open));
  auto state = std::make_shared<StreamState>();
  state->config = {config.channels, config.sample_rate, format};
  state->output = std::move(data);
  state->error = std::move(error);
  s_->streams.push_back(state);
  ++s_->opened;
  s_->last_opened = state->config;
  // The hook holds weak references only, so a stream that outlives its speaker does not keep the
  // device's state alive; its play then succeeds without pulling.
  std::weak_ptr<Shared> weak = s_;
  std::weak_ptr<StreamState> weak_state = state;
  auto on_play = [weak, weak_state] {
    auto s = weak.lock();
    auto st = weak_state.lock();
    if (!s || !st) return;
    std::size_t n;
    {
      std::lock_guard lock(s->mu);
      // Read when the stream is played, so a count set after opening still applies.
      n = s->pull_on_play;
    }
    // Runs inside play on the caller's thread, so the samples are already in `received` when play
    // returns.
    pull_from(*s, st, n);
  };
  return std::unique_ptr<AudioStream>(new FakeStream(state, on_play, s_->faults.play));
}

// ---- FakeAudioHost

std::shared_ptr<FakeMicrophone> FakeAudioHost::add_microphone(std::string name) {
  // The caller and the host's list share one device, so a test can go on driving it after the code
  // under test has opened it.
  auto mic = std::make_shared<FakeMicrophone>(std::move(name));
  add_input(mic);
  return mic;
}

std::shared_ptr<FakeSpeaker> FakeAudioHost::add_speaker(std::string name,
                                                        SupportedStreamConfig config) {
  auto speaker = std::make_shared<FakeSpeaker>(std::move(name), config);
  add_output(speaker);
  return speaker;
}

void FakeAudioHost::add_input(std::shared_ptr<AudioDevice> device) {
  std::lock_guard lock(mu_);
  // The order matters: without an explicit default the first device of the list is used.
  inputs_.push_back(std::move(device));
}

void FakeAudioHost::add_output(std::shared_ptr<AudioDevice> device) {
  std::lock_guard lock(mu_);
  outputs_.push_back(std::move(device));
}

void FakeAudioHost::set_default_input(std::shared_ptr<AudioDevice> device) {
  std::lock_guard lock(mu_);
  // The device need not be in the list. A null pointer counts as set too, which gives a host that
  // lists devices but has no default.
  default_input_ = std::move(device);
}

void FakeAudioHost::set_default_output(std::shared_ptr<AudioDevice> device) {
  std::lock_guard lock(mu_);
  default_output_ = std::move(device);
}

void FakeAudioHost::fail_input_list(std::string text) {
  std::lock_guard lock(mu_);
  // Affects only the listing; the default device can still be asked for.
  input_list_error_ = std::move(text);
}

void FakeAudioHost::fail_output_list(std::string text) {
  std::lock_guard lock(mu_);
  output_list_error_ = std::move(text);
}

Result<AudioDevices, AudioBackendError> FakeAudioHost::input_devices() {
  std::lock_guard lock(mu_);
  if (input_list_error_) return err(backend_error(*input_list_error_));
  return inputs_;
}

Result<AudioDevices, AudioBackendError> FakeAudioHost::output_devices() {
  std::lock_guard lock(mu_);
  if (output_list_error_) return err(backend_error(*output_list_error_));
  return outputs_;
}

std::shared_ptr<AudioDevice> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mu_);
  // Tests whether a default was set, not whether it is null, so a null default is returned as it
  // is and does not fall back to the first device.
  if (default_input_) return *default_input_;
  return inputs_.empty() ? nullptr : inputs_.front();
}

std::shared_ptr<AudioDevice> FakeAudioHost::default_output_device() {
  std::lock_guard lock(mu_);
  if (default_output_) return *default_output_;
  return outputs_.empty() ? nullptr : outputs_.front();
}

}  // namespace talvero::platform
