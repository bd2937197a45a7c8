// The sample arithmetic of the recorder and the microphone test: conversion to 32-bit float,
// down-mixing, the per-chunk resampling to 16 kHz, and the level of a chunk.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/platform/audio.h"

namespace talvero::engine {

inline constexpr std::uint32_t kRecordingRate = 16000;

// x / 32767 (so -32768 is slightly below -1) and x / 65535 * 2 - 1.
float i16_to_f32(std::int16_t x);
float u16_to_f32(std::uint16_t x);

// Appends a buffer of I16 or U16 samples to `out` as floats (`out` is cleared first).
void convert_to_f32(const platform::InputBuffer& buffer, std::vector<float>& out);

// Channel average per whole frame; one channel or none gives a copy.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

// Linear interpolation of one chunk from `rate` to 16000 Hz, no state carried between chunks;
// a chunk at 16000 Hz (or an empty one) comes back unchanged.
std::vector<float> resample_chunk_to_16k(std::vector<float> mono, std::uint32_t rate);

struct Level {
  float peak = 0;  // largest absolute value (a NaN never replaces it)
  float rms = 0;   // root mean square, summed in double precision
};
Level measure_level(std::span<const float> samples);

// A single-precision value as a JSON number written in its shortest float form (0.1f is
// 0.1, not 0.10000000149011612), or null when it is not finite.
Json float_to_json(float value);

}  // namespace talvero::engine
