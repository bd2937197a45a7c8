/*
 * Checks the WAV writer by reading back the files it leaves on disk. The expected header is built
 * here byte by byte, apart from the writer's own code, so a mistake in one does not hide in the
 * other. The cases cover sample conversion, an empty input, data larger than the write buffer and
 * a failure at three different steps.
 */
#include "talvero/engine/audio/wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "talvero/common/testing.h"

namespace talvero::engine {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Little-endian throughout: 16000 is 0x3E80 and appears as 80 3E, 32000 is 0x7D00 and appears as
// 00 7D.
std::string header(std::uint32_t data_bytes) {
  const std::uint32_t riff = 36 + data_bytes;
  return "RIFF" +
         bytes({int(riff & 0xFF), int(riff >> 8 & 0xFF), int(riff >> 16 & 0xFF), int(riff >> 24)}) +
         "WAVEfmt " +
         bytes({16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0}) +
         "data" +
         bytes({int(data_bytes & 0xFF), int(data_bytes >> 8 & 0xFF), int(data_bytes >> 16 & 0xFF),
                int(data_bytes >> 24)});
}

TEST(WavWriterTest, WritesAKnownInputByteForByte) {
  testutil::TempDir dir;
  const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.5f, -1.0f, NAN, -2.0f, 1e-5f, 0.99999f};
  ASSERT_TRUE(write_wav_16k_mono(dir / "a.wav", samples).ok());
  // 0.5 * 32767 = 16383.5 truncates to 16383 (0x3FFF); 1.5 clamps to 32767; -1 and -2 give
  // -32767 (0x8001); NaN gives 0; 1e-5 * 32767 = 0.33 gives 0; 0.99999 gives 32766.
  const std::string expected =
      header(18) + bytes({0x00, 0x00, 0xFF, 0x3F, 0x01, 0xC0, 0xFF, 0x7F, 0x01, 0x80, 0x00, 0x00,
                          0x01, 0x80, 0x00, 0x00, 0xFE, 0x7F});
  EXPECT_EQ(testutil::read_file(dir / "a.wav"), expected);
}

TEST(WavWriterTest, AnEmptyRecordingIsTheHeaderAloneAndReplacesAFile) {
  testutil::TempDir dir;
  // The old file is longer than the 44 bytes written over it, so without truncation 956 of its
  // bytes would remain.
  testutil::write_file(dir / "e.wav", std::string(1000, 'x'));
  ASSERT_TRUE(write_wav_16k_mono(dir / "e.wav", {}).ok());
  EXPECT_EQ(testutil::read_file(dir / "e.wav"), header(0));
}

TEST(WavWriterTest, ALongRecordingKeepsItsSamplesInOrder) {
  testutil::TempDir dir;
  std::vector<float> samples(100000);  // several write buffers
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(i % 200) / 32767.0f;
  ASSERT_TRUE(write_wav_16k_mono(dir / "l.wav", samples).ok());
  const std::string file = testutil::read_file(dir / "l.wav");
  ASSERT_EQ(file.size(), 44u + 200000u);
  EXPECT_EQ(file.substr(0, 44), header(200000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const int v = static_cast<unsigned char>(file[44 + 2 * i]) |
                  static_cast<unsigned char>(file[45 + 2 * i]) << 8;
    ASSERT_EQ(v, static_cast<int>(i % 200)) << i;
  }
}

TEST(WavWriterTest, FailuresNameTheirStep) {
  testutil::TempDir dir;
  struct Case {
    std::filesystem::path path;
    std::size_t samples;
    std::string error;
  };
  // /dev/full opens but refuses writes. 100000 samples overflow the 64 KiB buffer and fail inside
  // the loop, while 10 samples make 64 bytes and fail at the last write.
  const Case cases[] = {
      {dir / "missing/x.wav", 1, "wav: wav create: No such file or directory"},
      {"/dev/full", 100000, "wav: wav write: No space left on device"},
      {"/dev/full", 10, "wav: wav finalize: No space left on device"},
  };
  for (const Case& c : cases) {
    auto r = write_wav_16k_mono(c.path, std::vector<float>(c.samples, 0.1f));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace talvero::engine
