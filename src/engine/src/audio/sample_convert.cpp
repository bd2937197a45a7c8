/*
 * Turns captured audio into a form for recording and display. Integer samples become floats of
 * about -1 to 1, interleaved channels are averaged into one, and a chunk at another rate is
 * interpolated to kRecordingRate. Two further helpers measure the level of a block and turn a
 * float into a JSON number. The functions share no state, so one chunk has no influence on the
 * next.
 */
#include "talvero/engine/audio/sample_convert.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

namespace talvero::engine {

// The divisor makes 32767 exactly 1.0; -32768 lands just past the other end, at about -1.00003.
float i16_to_f32(std::int16_t x) { return static_cast<float>(x) / 32767.0f; }

float u16_to_f32(std::uint16_t x) { return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f; }

void convert_to_f32(const platform::InputBuffer& buffer, std::vector<float>& out) {
  out.clear();
  out.reserve(buffer.samples);
  if (buffer.format == platform::SampleFormat::kI16) {
    for (std::int16_t x : buffer.as<std::int16_t>()) out.push_back(i16_to_f32(x));
  } else if (buffer.format == platform::SampleFormat::kU16) {
    for (std::uint16_t x : buffer.as<std::uint16_t>()) out.push_back(u16_to_f32(x));
  }
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  // Integer division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
  const std::size_t frames = samples.size() / channels;
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
    mono[f] = sum / static_cast<float>(channels);
  }
  return mono;
}

std::vector<float> resample_chunk_to_16k(std::vector<float> mono, std::uint32_t rate) {
  const std::size_t n = mono.size();
  if (rate == kRecordingRate || n == 0) return mono;
  const double ratio = static_cast<double>(rate) / kRecordingRate;
  // Rounding down keeps the positions inside the input: at three times the target rate, 481
  // samples give 160, read at 0, 3, 6 and so on up to 477.
  const auto m = static_cast<std::size_t>(std::floor(static_cast<double>(n) / ratio));
  std::vector<float> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const auto k = static_cast<std::size_t>(std::floor(pos));
    const float a = mono[std::min(k, n - 1)];
    // When upsampling, the last position can lie past the final sample, which the clamp then
    // repeats: 4 samples at half the target rate end at position 3.5.
    const float b = mono[std::min(k + 1, n - 1)];
    const auto f = static_cast<float>(pos - static_cast<double>(k));
    out[i] = (b - a) * f + a;
  }
  return out;
}

Level measure_level(std::span<const float> samples) {
  if (samples.empty()) return {};
  float peak = 0.0f;
  double squares = 0.0;
  for (float s : samples) {
    const float a = std::fabs(s);
    if (a > peak) peak = a;
    squares += static_cast<double>(s) * static_cast<double>(s);
  }
  return {peak, static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size())))};
}

Json float_to_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  const std::string shortest = fmt::format("{}", value);
  // Reparsing the shortest text gives 0.1 for 0.1f, where plain widening gives
  // 0.10000000149011612. If parsing failed, the widened value would stand.
  double widened = value;
  std::from_chars(shortest.data(), shortest.data() + shortest.size(), widened);
  return widened;
}

}  // namespace talvero::engine
