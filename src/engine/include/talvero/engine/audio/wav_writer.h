// write_wav_16k_mono: a recording as a canonical 44-byte-header PCM WAV file (16 kHz, mono,
// 16-bit) for the transcription sidecar. Samples are clamped to [-1, 1], scaled by 32767 and
// truncated toward zero; NaN is written as 0. Failures are Wav errors "wav create: {}",
// "wav write: {}" and "wav finalize: {}" with the system's text; what was written stays on
// disk for the caller to remove.
#pragma once

#include <filesystem>
#include <span>

#include "talvero/common/result.h"
#include "talvero/engine/audio/audio_error.h"

namespace talvero::engine {

Status<AudioError> write_wav_16k_mono(const std::filesystem::path& path,
                                      std::span<const float> samples);

// The 16-bit value of one sample as the writer stores it.
std::int16_t wav_sample_value(float sample);

}  // namespace talvero::engine
