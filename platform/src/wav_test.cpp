/*
 * Builds small WAV files in memory and checks what decode_wav reads from them or why it refuses
 * them. riff puts the given chunks behind the file header, and fmt_body makes the plain 16-byte
 * format chunk that goes first in a valid file. Chunks can be left out, cut short or put in the
 * wrong place, which is how the malformed files come about.
 */
#include "talvero/platform/wav.h"

#include <gtest/gtest.h>

#include <string>

namespace talvero::platform {
namespace {

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
void tag(std::vector<std::uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

// A file of the given chunks after "RIFF....WAVE".
std::vector<std::uint8_t> riff(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks) {
  std::vector<std::uint8_t> b;
  tag(b, "RIFF");
  // The overall size stays 0, as decode_wav goes by the chunk sizes and the real length.
  put32(b, 0);
  tag(b, "WAVE");
  for (auto& [name, body] : chunks) {
    tag(b, name.c_str());
    put32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2) b.push_back(0);
  }
  return b;
}

std::vector<std::uint8_t> fmt_body(std::uint16_t tag_value, std::uint16_t channels,
                                   std::uint32_t rate, std::uint16_t bits) {
  std::vector<std::uint8_t> b;
  put16(b, tag_value);
  put16(b, channels);
  put32(b, rate);
  // Bytes per second, then bytes per frame: 48000 Hz, two channels and 16 bits give 192000 and 4.
  // decode_wav skips both.
  put32(b, rate * channels * bits / 8);
  put16(b, channels * bits / 8);
  put16(b, bits);
  return b;
}

TEST(WavTest, ReadsPcmAndSkipsOtherChunksWithPadding) {
  auto bytes = riff({{"fmt ", fmt_body(1, 2, 48000, 16)},
                     {"LIST", {'I', 'N', 'F', 'O', 'x'}},  // odd size: one pad byte follows
                     {"data", {1, 0, 2, 0, 3, 0, 4, 0}}});
  auto wav = decode_wav(bytes);
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(wav->format_tag, kWavFormatPcm);
  EXPECT_EQ(wav->channels, 2);
  EXPECT_EQ(wav->sample_rate, 48000u);
  EXPECT_EQ(wav->bits_per_sample, 16);
  EXPECT_EQ(wav->data, (std::vector<std::uint8_t>{1, 0, 2, 0, 3, 0, 4, 0}));
}

TEST(WavTest, ReadsTheSubFormatOfAnExtensibleFile) {
  auto fmt = fmt_body(0xFFFE, 1, 16000, 32);
  // 22 more bytes follow: the valid bits (2), the channel mask (4) and the sub-format GUID (16).
  // With the 16 before and this field the chunk reaches the required 40.
  put16(fmt, 22);
  put16(fmt, 32);
  put32(fmt, 4);
  put16(fmt, kWavFormatFloat);
  fmt.insert(fmt.end(), 14, 0);
  auto wav = decode_wav(riff({{"fmt ", fmt}, {"data", {0, 0, 0, 0}}}));
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(wav->format_tag, kWavFormatFloat);
  EXPECT_EQ(wav->bits_per_sample, 32);
}

TEST(WavTest, RejectsMalformedFiles) {
  auto good_fmt = fmt_body(1, 1, 16000, 16);
  auto truncated = riff({{"fmt ", good_fmt}, {"data", {1, 2, 3, 4}}});
  // The data chunk still claims four bytes but has two left.
  truncated.resize(truncated.size() - 2);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {{'R', 'I', 'F', 'F'}, "not a RIFF/WAVE file"},
      {riff({{"data", {1, 2}}}), "data chunk before fmt chunk"},
      {riff({{"fmt ", good_fmt}}), "missing data chunk"},
      {riff({{"fmt ", {1, 0}}}), "fmt chunk too short"},
      {truncated, "chunk runs past the end of the file"},
      {riff({{"fmt ", fmt_body(1, 0, 16000, 16)}, {"data", {}}}), "zero channels"},
  };
  for (const Case& c : cases) {
    auto r = decode_wav(c.bytes);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace talvero::platform
