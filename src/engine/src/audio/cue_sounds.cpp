/*
 * Plays the start and stop cues. A cue without a device label goes straight to the system player;
 * one with a label gets a counted thread that decodes the WAV bytes, converts them to the device's
 * channels and rate, and feeds them to an output stream. If that fails, the cue goes to the system
 * player instead. One process-wide lock keeps labelled cues from overlapping, and the thread count
 * lets the destructor wait for threads that still use the player.
 */
#include "talvero/engine/audio/cue_sounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stderr_log.h"
#include "talvero/common/text.h"
#include "talvero/common/thread.h"
#include "talvero/engine/audio/recorder.h"
#include "talvero/platform/wav.h"
#include "talvero/store/settings.h"

namespace talvero::engine {

namespace cue_data {
extern const unsigned char kStart[];
extern const std::size_t kStartSize;
extern const unsigned char kStop[];
extern const std::size_t kStopSize;
}  // namespace cue_data

namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;

// Shared by every CuePlayer in the process and held for a whole playback, so labelled cues sound
// one after another.
std::mutex& chime_lock() {
  static std::mutex mu;
  return mu;
}

// NaN is caught first because std::clamp would return it unchanged, and converting it to an
// integer is undefined.
float clamp_unit(float x) { return std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f); }

}  // namespace

std::span<const std::uint8_t> cue_wav(Cue cue) {
  return cue == Cue::kStart ? std::span<const std::uint8_t>(cue_data::kStart, cue_data::kStartSize)
                            : std::span<const std::uint8_t>(cue_data::kStop, cue_data::kStopSize);
}

Result<DecodedSound, std::string> decode_cue_wav(std::span<const std::uint8_t> bytes) {
  auto wav = platform::decode_wav(bytes);
  if (!wav) return err(wav.error());
  DecodedSound sound{wav->channels, wav->sample_rate, {}};
  const std::vector<std::uint8_t>& d = wav->data;
  if (wav->format_tag == platform::kWavFormatFloat && wav->bits_per_sample == 32) {
    sound.samples.resize(d.size() / 4);
    std::memcpy(sound.samples.data(), d.data(), sound.samples.size() * 4);
  } else if (wav->format_tag == platform::kWavFormatPcm && wav->bits_per_sample == 16) {
    sound.samples.reserve(d.size() / 2);
    // An odd last byte is ignored. Dividing by 32767 maps 32767 to 1.0 and -32768 to just below
    // -1.0, which the conversion later clamps.
    for (std::size_t i = 0; i + 1 < d.size(); i += 2) {
      const auto x = static_cast<std::int16_t>(d[i] | (d[i + 1] << 8));
      sound.samples.push_back(static_cast<float>(x) / 32767.0f);
    }
  } else {
    return err(fmt::format("unsupported wav format: {} {}-bit, {} channels, {} Hz",
                           wav->format_tag == platform::kWavFormatFloat ? "float" : "int",
                           wav->bits_per_sample, wav->channels, wav->sample_rate));
  }
  return sound;
}

std::vector<float> convert_sound_for_device(const DecodedSound& sound, std::uint16_t dst_ch,
                                            std::uint32_t dst_rate) {
  const std::size_t src_ch = sound.channels == 0 ? 1 : sound.channels;
  const std::size_t frames = sound.samples.size() / src_ch;
  if (frames == 0) return {};
  const bool same_rate = sound.sample_rate == dst_rate;
  // Rounded up so the tail is not cut: 7440 frames from 48000 to 44100 Hz are 6835.5, so 6836.
  const std::size_t out_frames =
      same_rate ? frames
                : static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * dst_rate /
                                                     static_cast<double>(sound.sample_rate)));
  const double ratio = same_rate ? 1.0 : static_cast<double>(sound.sample_rate) / dst_rate;
  std::vector<float> out;
  out.reserve(out_frames * dst_ch);
  std::vector<float> frame(src_ch);
  for (std::size_t i = 0; i < out_frames; ++i) {
    // Linear interpolation at the source position. Two frames taken from 8000 to 16000 Hz are read
    // at 0, 0.5, 1 and 1.5; at 1.5 the limit on kb makes both neighbours the last frame, which is
    // held.
    const double pos = static_cast<double>(i) * ratio;
    const auto k = static_cast<std::size_t>(std::floor(pos));
    const auto f = static_cast<float>(pos - static_cast<double>(k));
    const std::size_t ka = std::min(k, frames - 1), kb = std::min(k + 1, frames - 1);
    for (std::size_t c = 0; c < src_ch; ++c) {
      const float a = sound.samples[ka * src_ch + c], b = sound.samples[kb * src_ch + c];
      frame[c] = a + (b - a) * f;
    }
    for (std::uint16_t j = 0; j < dst_ch; ++j) {
      float v;
      // Mono goes to every output channel, and a mono output gets the average. Otherwise channels
      // pair by index: extra outputs repeat the last source channel, extra source channels are
      // dropped.
      if (src_ch == 1) {
        v = frame[0];
      } else if (dst_ch == 1) {
        float sum = 0.0f;
        for (float x : frame) sum += x;
        v = sum / static_cast<float>(src_ch);
      } else {
        v = frame[std::min<std::size_t>(j, src_ch - 1)];
      }
      out.push_back(clamp_unit(v));
    }
  }
  return out;
}

void fill_cue_output(const platform::OutputBuffer& buffer, CueOutput& output) {
  auto next = [&]() -> std::optional<float> {
    if (output.position < output.samples.size()) return output.samples[output.position++];
    // Set only when a sample is asked for past the end, so a buffer that takes exactly the last
    // sample leaves it false until the next one.
    output.finished->store(true);
    return std::nullopt;
  };
  switch (buffer.format) {
    case SampleFormat::kF32:
      for (float& s : buffer.as<float>()) s = next().value_or(0.0f);
      break;
    case SampleFormat::kI16:
      for (std::int16_t& s : buffer.as<std::int16_t>()) {
        const float x = clamp_unit(next().value_or(0.0f));
        s = static_cast<std::int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
      }
      break;
    case SampleFormat::kU16:
      for (std::uint16_t& s : buffer.as<std::uint16_t>()) {
        const float x = clamp_unit(next().value_or(0.0f));
        // Unsigned samples centre on the middle of the range, so silence is 32767, not 0.
        s = static_cast<std::uint16_t>(std::clamp((x * 0.5f + 0.5f) * 65535.0f, 0.0f, 65535.0f));
      }
      break;
    default:
      std::memset(buffer.data, 0, buffer.samples * platform::sample_format_bytes(buffer.format));
      break;
  }
}

Status<std::string> play_sound_on_device(platform::AudioDevice& device, const DecodedSound& sound,
                                         Clock& clock) {
  auto config = device.default_output_config();
  if (!config) return err(config.error().message);
  if (config->format != SampleFormat::kF32 && config->format != SampleFormat::kI16 &&
      config->format != SampleFormat::kU16) {
    return err(
        fmt::format("unsupported output format {}", platform::sample_format_name(config->format)));
  }
  // The callback shares ownership, so the samples last as long as the stream can ask for them.
  auto output = std::make_shared<CueOutput>();
  output->samples = convert_sound_for_device(sound, config->channels, config->sample_rate);
  const std::size_t count = output->samples.size();
  std::shared_ptr<std::atomic<bool>> finished = output->finished;
  auto stream = device.open_output_stream(
      config->config(), config->format,
      [output](const platform::OutputBuffer& b) { fill_cue_output(b, *output); },
      [](const platform::AudioBackendError& e) {
        log_stderr("[sound] output stream error: " + e.message);
      });
  if (!stream) return err(stream.error().message);
  if (auto played = (*stream)->play(); !played) return err(played.error().message);

  // 14880 samples on 2 channels at 48000 Hz make 155 ms. The fixed 500 ms avoids dividing by zero.
  const double length_ms =
      config->channels == 0 || config->sample_rate == 0
          ? 500.0
          : std::ceil(static_cast<double>(count) / config->channels / config->sample_rate * 1000.0);
  const MonoTime deadline =
      clock.mono_now() + std::chrono::milliseconds(static_cast<std::int64_t>(length_ms)) + 750ms;
  while (!finished->load() && clock.mono_now() < deadline) clock.sleep_for(20ms);
  // Reaching the deadline counts as played too, so a stalled device does not bring the system
  // player in.
  return Unit{};
}

CuePlayer::CuePlayer(platform::AudioHost& host, Clock& clock, SystemSoundPlayer& system_player)
    : host_(host), clock_(clock), system_player_(system_player) {}

// The counted threads hold this, so none may outlive the object.
CuePlayer::~CuePlayer() { wait_idle(); }

void CuePlayer::play_cue_if_enabled(Cue cue) {
  const store::RawSettings settings = store::load_settings();
  if (settings.sound_enabled.value_or(true)) play_cue(cue, settings.sound_output_label);
}

void CuePlayer::play_cue(Cue cue, const std::optional<std::string>& output_label) {
  const std::string label(output_label ? text::trim(*output_label) : std::string_view());
  const std::span<const std::uint8_t> wav = cue_wav(cue);
  if (label.empty()) {
    system_player_.play_async(wav);
    return;
  }
  spawn("talvero-chime", [this, label, wav] { play_cue_on_device(label, wav); });
}

void CuePlayer::play_cue_on_device(const std::string& label, std::span<const std::uint8_t> wav) {
  Status<std::string> played = Unit{};
  {
    std::lock_guard lock(chime_lock());
    played = play_on_device(label, wav);
  }
  if (!played) {
    log_stderr(fmt::format("[sound] selected output failed ({}); falling back to system default",
                           played.error()));
    system_player_.play_async(wav);
  }
}

Status<std::string> CuePlayer::play_on_device(const std::string& label,
                                              std::span<const std::uint8_t> wav) {
  auto sound = decode_cue_wav(wav);
  if (!sound) return err(sound.error());
  std::shared_ptr<platform::AudioDevice> device;
  const std::string_view wanted = text::trim(label);
  if (!wanted.empty()) {
    if (auto outputs = host_.output_devices()) device = match_device_label(*outputs, wanted);
  }
  // Reached for a label that matches nothing and for a failed listing alike; neither is an error.
  if (!device) device = host_.default_output_device();
  if (!device) return err(std::string("no default output device"));
  return play_sound_on_device(*device, *sound, clock_);
}

void CuePlayer::play_sound_test(const std::optional<std::string>& output_label) {
  play_cue(Cue::kStart, output_label);
  // play_cue does not wait for a labelled cue, so the pause runs from one request to the next; the
  // lock holds the second cue back if the first is still playing.
  clock_.sleep_for(360ms);
  play_cue(Cue::kStop, output_label);
}

CommandResult CuePlayer::sound_test(const std::optional<std::string>& output_label) {
  // This thread is counted while play_cue adds its own, so the count cannot fall to zero between
  // the two cues.
  spawn("talvero-sound-test", [this, output_label] { play_sound_test(output_label); });
  return Json(nullptr);
}

void CuePlayer::wait_idle() {
  std::unique_lock lock(threads_mu_);
  threads_cv_.wait(lock, [&] { return threads_ == 0; });
}

bool CuePlayer::spawn(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lock(threads_mu_);
    // Counted before the thread exists; otherwise wait_idle could find zero while one is about to
    // run.
    ++threads_;
  }
  auto done = [this] {
    std::lock_guard lock(threads_mu_);
    // Notified with the lock held, so a waiting destructor cannot go on and destroy the condition
    // variable during the call.
    if (--threads_ == 0) threads_cv_.notify_all();
  };
  auto thread = spawn_named_thread(std::move(name), [fn = std::move(fn), done] {
    struct Finally {
      std::function<void()> f;
      ~Finally() { f(); }
    } finally{done};
    fn();
  });
  if (!thread) {
    // No thread will run done in this case; without taking the count back, wait_idle would never
    // return.
    done();
    return false;
  }
  thread->detach();
  return true;
}

HostSoundPlayer::HostSoundPlayer(platform::AudioHost& host, Clock& clock)
    : host_(host), clock_(clock) {}

// The bytes are copied because the thread may run after the caller's span is gone. Nothing waits
// for this thread, so the player, its host and its clock must outlive the playback.
void HostSoundPlayer::play_async(std::span<const std::uint8_t> wav) {
  auto thread = spawn_named_thread(
      "talvero-playsound", [this, bytes = std::vector<std::uint8_t>(wav.begin(), wav.end())] {
        auto sound = decode_cue_wav(bytes);
        auto device = host_.default_output_device();
        if (sound && device) (void)play_sound_on_device(*device, *sound, clock_);
      });
  if (thread) thread->detach();
}

}  // namespace talvero::engine
