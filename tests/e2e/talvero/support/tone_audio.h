// Microphone audio for dictation tests: 16 kHz mono samples that the test recognizers read back
// as text (the tone code of tests/fixtures, written by tone_wav.py), and silence.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace talvero::e2e {

using Samples = std::vector<std::int16_t>;

// The tone code of `text`, without silence before or after; empty when tone_wav.py failed.
Samples tone_code(const std::string& text);
Samples silence_ms(int ms);
// The parts one after the other.
Samples concat(std::initializer_list<Samples> parts);

}  // namespace talvero::e2e
