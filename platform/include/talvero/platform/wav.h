// Reading RIFF/WAVE files: the format chunk and the raw data bytes. PCM (format tag 1) and
// IEEE float (3) files, also when written as WAVE_FORMAT_EXTENSIBLE (the sub-format's tag is
// reported). Chunks other than "fmt " and "data" are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "talvero/common/result.h"

namespace talvero::platform {

inline constexpr std::uint16_t kWavFormatPcm = 1;
inline constexpr std::uint16_t kWavFormatFloat = 3;

struct WavData {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::vector<std::uint8_t> data;  // the data chunk as stored (little-endian samples)
};

// Fails with a short English text naming what is wrong.
Result<WavData, std::string> decode_wav(std::span<const std::uint8_t> bytes);

}  // namespace talvero::platform
