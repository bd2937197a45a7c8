/*
 * Makes dictation audio as 16-bit samples: tone_wav.py writes the tones of a text as raw PCM into
 * a temporary folder, and the bytes are copied into a vector that can be joined with silence.
 */
#include "tone_audio.h"

#include <cstring>
#include <filesystem>

#include "talvero/common/testing.h"
#include "x_session.h"

namespace talvero::e2e {

namespace {

namespace fs = std::filesystem;

const fs::path kToneWav = fs::path(TALVERO_SOURCE_TREE) / "tests/fixtures/tone_wav.py";

}  // namespace

Samples tone_code(const std::string& text) {
  testutil::TempDir dir;
  const fs::path raw = dir / "tones.pcm";
  auto run = fernhand_e2e::run_to_end({"/usr/bin/python3", kToneWav.string(), "--raw",
                                       "--lead-in-ms", "0", "--tail-ms", "0", raw.string(), text},
                                      {});
  if (run.exit_code != 0) return {};
  const std::string bytes = testutil::read_file(raw);
  // Two bytes make one sample, so 6400 bytes become 3200 samples.
  Samples samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);  // s16le, as this machine
  return samples;
}

// At 16 kHz a millisecond is 16 samples: 500 ms gives 8000 zeros.
Samples silence_ms(int ms) { return Samples(static_cast<std::size_t>(ms) * 16, 0); }

Samples concat(std::initializer_list<Samples> parts) {
  Samples all;
  for (const Samples& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace talvero::e2e
