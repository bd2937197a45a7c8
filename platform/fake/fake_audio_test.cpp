/*
 * Drives the fake microphone, speaker and host the way audio code would: set up the device, open a
 * stream, play it, then move data by hand. Microphone data flows from the signal through pump()
 * into the stream's callback, and speaker data flows from the callback through pull() into a
 * recording. Nothing moves before play(), which the tests check on both sides.
 */
#include "talvero/platform/fake_audio.h"

#include <gtest/gtest.h>

#include <fstream>

#include "talvero/common/testing.h"

namespace talvero::platform {
namespace {

using namespace std::chrono_literals;

// Copies the samples out of each buffer, so a test can look at them after the callback has
// returned. Both callbacks hold this, so a Capture must stay in place and outlive the streams it
// is given to; the tests declare it before the stream for that reason.
struct Capture {
  std::vector<std::vector<int16_t>> buffers;
  std::vector<std::string> errors;
  InputCallback data() {
    return [this](const InputBuffer& b) {
      auto s = b.as<int16_t>();
      buffers.emplace_back(s.begin(), s.end());
    };
  }
  StreamErrorCallback error() {
    return [this](const AudioBackendError& e) { errors.push_back(e.message); };
  }
};

TEST(FakeMicrophoneTest, PlaysTheSignalInBuffersAndLetsTheClockRun) {
  FakeMicrophone mic("Mic");
  std::vector<int16_t> samples;
  for (int i = 0; i < 10; ++i) samples.push_back(static_cast<int16_t>(i));
  mic.set_signal(FakeSignal::i16(1000, 2, samples));  // 5 frames at 1 kHz
  // 5 frames in buffers of 2 come out as 2, 2 and 1, so the last buffer is short and holds only
  // the samples 8 and 9.
  mic.set_buffer_frames(2);
  auto config = mic.default_input_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(*config, (SupportedStreamConfig{2, 1000, SampleFormat::kI16}));

  Capture cap;
  auto stream = mic.open_input_stream({2, 1000}, SampleFormat::kI16, cap.data(), cap.error());
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(mic.pump(), 0u) << "nothing is delivered before play";
  ASSERT_TRUE((*stream)->play().ok());
  FakeClock clock;
  const MonoTime t0 = clock.mono_now();
  // SIZE_MAX leaves the end of the signal as the only limit. The clock moves by the frames played,
  // 5 at 1 kHz, so the short buffer adds 1 ms and not 2.
  EXPECT_EQ(mic.pump(SIZE_MAX, &clock), 3u);
  EXPECT_EQ(clock.mono_now() - t0, 5ms);
  ASSERT_EQ(cap.buffers.size(), 3u);
  EXPECT_EQ(cap.buffers[0], (std::vector<int16_t>{0, 1, 2, 3}));
  EXPECT_EQ(cap.buffers[2], (std::vector<int16_t>{8, 9}));
  EXPECT_EQ(mic.pump(), 0u);
}

TEST(FakeMicrophoneTest, RefusesOtherConfigsAndInjectsFaults) {
  FakeMicrophone mic("Mic");
  mic.set_signal(FakeSignal::f32(48000, 2, std::vector<float>(96, 0.5f)));
  Capture cap;
  // Only the channel count differs from the signal here, and that alone is enough to be refused.
  auto wrong = mic.open_input_stream({1, 48000}, SampleFormat::kF32, cap.data(), cap.error());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "fake: stream config not supported");

  mic.faults().name = "name gone";
  mic.faults().play = "play refused";
  EXPECT_EQ(mic.name().error().message, "name gone");
  auto stream = mic.open_input_stream({2, 48000}, SampleFormat::kF32, cap.data(), cap.error());
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)->play().error().message, "play refused");
  // A stream whose play() failed is still open and counts as alive until its handle is reset.
  EXPECT_EQ(mic.streams_alive(), 1);
  stream->reset();
  EXPECT_EQ(mic.streams_alive(), 0);
}

TEST(FakeMicrophoneTest, VanishesMidStreamWithOneError) {
  FakeMicrophone mic("Mic");
  mic.set_signal(FakeSignal::i16(16000, 1, std::vector<int16_t>(1600, 7)));
  mic.set_buffer_frames(160);
  // The signal would fill 1600 / 160 = 10 buffers, so stopping at 3 comes from the vanishing and
  // not from running out of samples.
  mic.vanish_after(3, "device unplugged");
  Capture cap;
  auto stream = mic.open_input_stream({1, 16000}, SampleFormat::kI16, cap.data(), cap.error());
  ASSERT_TRUE((*stream)->play().ok());
  EXPECT_EQ(mic.pump(), 3u);
  EXPECT_EQ(mic.pump(), 0u);
  EXPECT_EQ(cap.buffers.size(), 3u);
  EXPECT_EQ(cap.errors, std::vector<std::string>{"device unplugged"});
}

TEST(FakeMicrophoneTest, PlaysA16BitWavFile) {
  testutil::TempDir dir;
  // 16 kHz mono, samples 1 and -2.
  const unsigned char file[] = {'R',  'I',  'F', 'F', 40, 0,    0, 0, 'W', 'A', 'V',  'E',
                                'f',  'm',  't', ' ', 16, 0,    0, 0, 1,   0,   1,    0,
                                0x80, 0x3E, 0,   0,   0,  0x7D, 0, 0, 2,   0,   16,   0,
                                'd',  'a',  't', 'a', 4,  0,    0, 0, 1,   0,   0xFE, 0xFF};
  // The length is passed explicitly because the bytes contain zeros, and a string built from the
  // pointer alone would end at the first one.
  testutil::write_file(dir / "a.wav",
                       std::string(reinterpret_cast<const char*>(file), sizeof file));
  auto sig = FakeSignal::wav_file(dir / "a.wav");
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(sig->format, SampleFormat::kI16);
  EXPECT_EQ(sig->sample_rate, 16000u);
  EXPECT_EQ(sig->frames(), 2u);
}

TEST(FakeSpeakerTest, RecordsWhatItsStreamsFill) {
  FakeSpeaker speaker("Speaker", {2, 48000, SampleFormat::kI16});
  speaker.set_buffer_frames(2);
  speaker.set_pull_on_play(1);
  int16_t next = 0;
  auto stream = speaker.open_output_stream(
      {2, 48000}, SampleFormat::kI16,
      [&](const OutputBuffer& b) {
        // The counter runs on across buffers, so a lost, repeated or reordered buffer would show
        // in the recorded values.
        for (int16_t& s : b.as<int16_t>()) s = next++;
      },
      nullptr);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(speaker.pull(1), 0u) << "a stream that does not play is not asked";
  ASSERT_TRUE((*stream)->play().ok());
  EXPECT_EQ(speaker.received().size(), 4u) << "one buffer pulled at play";
  EXPECT_EQ(speaker.pull(2), 2u);
  auto got = speaker.received();
  // 2 frames of 2 channels make 4 samples a buffer: one buffer at play and two from pull(2) give
  // 12, the last being sample 11 scaled to a float.
  ASSERT_EQ(got.size(), 12u);
  EXPECT_FLOAT_EQ(got[11], 11.0f / 32767.0f);
  EXPECT_EQ(*speaker.last_opened(), (SupportedStreamConfig{2, 48000, SampleFormat::kI16}));
}

TEST(FakeAudioHostTest, ListsInOrderAndChoosesDefaults) {
  FakeAudioHost host;
  EXPECT_EQ(host.default_input_device(), nullptr);
  auto a = host.add_microphone("A");
  auto b = host.add_microphone("B");
  EXPECT_EQ(host.input_devices()->size(), 2u);
  EXPECT_EQ(host.default_input_device(), a);
  host.set_default_input(b);
  EXPECT_EQ(host.default_input_device(), b);
  // Null means no default at all; the host does not fall back to the first microphone.
  host.set_default_input(nullptr);
  EXPECT_EQ(host.default_input_device(), nullptr);
  host.fail_output_list("no outputs today");
  EXPECT_EQ(host.output_devices().error().message, "no outputs today");
}

}  // namespace
}  // namespace talvero::platform
