/*
 * Checks the cues from embedded bytes to what a device receives, using fake speakers, a fake clock
 * and a system player that only records. The first tests call decoding, conversion and buffer
 * filling directly; the others go through CuePlayer, which plays labelled cues on other threads,
 * so they call wait_idle before looking at what was played. Which cue reached the system player is
 * told by its byte count, and an empty stderr shows that no fallback took place.
 */
#include "talvero/engine/audio/cue_sounds.h"

#include <gtest/gtest.h>

#include <cmath>

#include "talvero/common/testing.h"
#include "talvero/common/thread.h"
#include "talvero/platform/fake_audio.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::SupportedStreamConfig;

// Keeps only the size of each WAV it is handed. The lock is needed because a fallback calls
// play_async from a chime thread, while the test calls sizes from its own.
class RecordingSystemPlayer : public SystemSoundPlayer {
 public:
  void play_async(std::span<const std::uint8_t> wav) override {
    std::lock_guard lock(mu);
    played.push_back(wav.size());
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mu);
    return played;
  }
  std::mutex mu;
  std::vector<std::size_t> played;
};

// Both are a 78-byte header plus 4 bytes a frame: 78 + 7440 * 4 = 29838 and 78 + 7680 * 4 = 30798.
// The sizes differ, so one identifies its cue.
constexpr std::size_t kStartBytes = 29838, kStopBytes = 30798;

TEST(CueSoundsTest, EmbeddedCuesHaveTheirFormat) {
  EXPECT_EQ(cue_wav(Cue::kStart).size(), kStartBytes);
  EXPECT_EQ(cue_wav(Cue::kStop).size(), kStopBytes);
  auto start = decode_cue_wav(cue_wav(Cue::kStart));
  auto stop = decode_cue_wav(cue_wav(Cue::kStop));
  ASSERT_TRUE(start.ok() && stop.ok());
  EXPECT_EQ(start->channels, 2);
  EXPECT_EQ(start->sample_rate, 48000u);
  EXPECT_EQ(start->samples.size(), 7440u * 2);
  EXPECT_EQ(stop->samples.size(), 7680u * 2);
  const std::uint8_t* data = cue_wav(Cue::kStart).data() + 78;  // first sample after the header
  // Bytes 2 and 3 are the second sample, the other channel of the first frame, low byte first.
  const auto first = static_cast<std::int16_t>(data[2] | data[3] << 8);
  EXPECT_EQ(start->samples[1], first / 32767.0f);
}

TEST(CueSoundsTest, DecodingRefusesOtherFormats) {
  // An 8-bit PCM file.
  const std::uint8_t file[] = {'R',  'I',  'F', 'F', 38,   0,    0, 0, 'W', 'A', 'V', 'E',
                               'f',  'm',  't', ' ', 16,   0,    0, 0, 1,   0,   1,   0,
                               0x40, 0x1F, 0,   0,   0x40, 0x1F, 0, 0, 1,   0,   8,   0,
                               'd',  'a',  't', 'a', 2,    0,    0, 0, 1,   2};
  auto r = decode_cue_wav(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unsupported wav format: int 8-bit, 1 channels, 8000 Hz");
  // Ten bytes end before the WAVE mark is complete, so the container is refused before its format
  // is looked at.
  EXPECT_EQ(decode_cue_wav(std::span<const std::uint8_t>(file, 10)).error(),
            "not a RIFF/WAVE file");
}

TEST(CueSoundsTest, ConvertsToTheDeviceConfiguration) {
  const DecodedSound start = *decode_cue_wav(cue_wav(Cue::kStart));
  const std::vector<float> same = convert_sound_for_device(start, 2, 48000);
  EXPECT_EQ(same, start.samples) << "copied sample for sample";
  EXPECT_EQ(convert_sound_for_device(start, 2, 44100).size(), 6836u * 2);
  const std::vector<float> mono = convert_sound_for_device(start, 1, 48000);
  ASSERT_EQ(mono.size(), 7440u);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    ASSERT_EQ(mono[i], (start.samples[2 * i] + start.samples[2 * i + 1]) / 2.0f) << i;
  }

  // Two frames on six channels: outputs 3 to 6 repeat the second source channel of their frame.
  const DecodedSound stereo{2, 48000, {0.1f, 0.2f, 0.3f, 0.4f}};
  EXPECT_EQ(
      convert_sound_for_device(stereo, 6, 48000),
      (std::vector<float>{0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.3f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f}));
  const DecodedSound loud_mono{1, 8000, {2.0f, -2.0f}};
  // Doubled rate: frame 1 halfway between the two samples, then the last sample held.
  EXPECT_EQ(convert_sound_for_device(loud_mono, 2, 16000),
            (std::vector<float>{1, 1, 0, 0, -1, -1, -1, -1}));
  // One sample is less than a stereo frame, so there are no whole frames to convert.
  EXPECT_TRUE(convert_sound_for_device({2, 48000, {0.5f}}, 2, 48000).empty());
}

TEST(CueSoundsTest, FillsOutputBuffersInEveryFormatThenSilence) {
  struct Case {
    SampleFormat format;
    std::vector<std::uint16_t> expected;  // raw 16-bit words (float checked separately)
  };
  // 1.5 is clamped to 1 and gives the top value. As signed, -0.5 * 32767 is -16383.5, which the
  // cast cuts to -16383. As unsigned, silence is 0.5 * 65535 = 32767.5, cut to 32767.
  const Case cases[] = {
      {SampleFormat::kI16, {32767, static_cast<std::uint16_t>(-16383), 0, 0}},
      {SampleFormat::kU16, {65535, 16383, 32767, 32767}},  // 0.25 * 65535 = 16383.75
  };
  for (const Case& c : cases) {
    CueOutput out;
    out.samples = {1.5f, -0.5f};
    std::vector<std::uint16_t> words(4, 7);
    // The first call uses up both samples exactly and leaves finished false; only the second,
    // asking past the end, sets it.
    fill_cue_output({c.format, words.data(), 2}, out);
    EXPECT_FALSE(out.finished->load());
    fill_cue_output({c.format, words.data() + 2, 2}, out);
    EXPECT_TRUE(out.finished->load());
    EXPECT_EQ(words, c.expected);
  }
  CueOutput out;
  out.samples = {0.25f};
  std::vector<float> f(3, 9.0f);
  fill_cue_output({SampleFormat::kF32, f.data(), 3}, out);
  EXPECT_EQ(f, (std::vector<float>{0.25f, 0.0f, 0.0f}));
  EXPECT_TRUE(out.finished->load());
}

class CuePlayerTest : public ::testing::Test {
 protected:
  CuePlayerTest() {
    // The speaker added first serves as the default device, which the unknown-label test relies
    // on.
    speaker_ = host_.add_speaker("Kopfhörer", {2, 48000, SampleFormat::kF32});
    speaker_->set_buffer_frames(1024);
    // Playing pulls 100 buffers of 1024 frames, 102400 in all, far more than the 7680 of the
    // longer cue, so a playback reaches its end.
    speaker_->set_pull_on_play(100);
    usb_ = host_.add_speaker("USB Lautsprecher", {1, 44100, SampleFormat::kI16});
    usb_->set_buffer_frames(1024);
    usb_->set_pull_on_play(100);
  }
  std::string play_and_wait(Cue cue, std::optional<std::string> label) {
    ::testing::internal::CaptureStderr();
    player_.play_cue(cue, label);
    player_.wait_idle();
    return ::testing::internal::GetCapturedStderr();
  }

  platform::FakeAudioHost host_;
  std::shared_ptr<platform::FakeSpeaker> speaker_, usb_;
  FakeClock clock_;
  RecordingSystemPlayer system_;
  // Declared last, so destroyed first: its destructor waits for threads that still use the host,
  // the clock and the system player.
  CuePlayer player_{host_, clock_, system_};
};

TEST_F(CuePlayerTest, ALabelPlaysOnItsDeviceConverted) {
  // The label differs in case and has spaces around it, and still finds the device.
  EXPECT_EQ(play_and_wait(Cue::kStart, " usb lautsprecher "), "");
  auto got = usb_->received();
  const auto expected = convert_sound_for_device(*decode_cue_wav(cue_wav(Cue::kStart)), 1, 44100);
  ASSERT_GE(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The device takes 16-bit samples, and the cast cuts each by less than one step of 1/32767.
    ASSERT_NEAR(got[i], expected[i], 1.0 / 32767) << i;
  }
  for (std::size_t i = expected.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f);
  EXPECT_EQ(usb_->streams_alive(), 0) << "closed after playing";
  EXPECT_TRUE(system_.sizes().empty());
  EXPECT_TRUE(speaker_->received().empty());
}

TEST_F(CuePlayerTest, WithoutALabelTheSystemPlayerPlays) {
  EXPECT_EQ(play_and_wait(Cue::kStop, std::nullopt), "");
  EXPECT_EQ(play_and_wait(Cue::kStart, "   "), "");
  EXPECT_EQ(system_.sizes(), (std::vector<std::size_t>{kStopBytes, kStartBytes}));
  EXPECT_EQ(speaker_->streams_opened() + usb_->streams_opened(), 0);
}

TEST_F(CuePlayerTest, AnUnknownLabelPlaysOnTheDefaultDeviceWithoutALine) {
  EXPECT_EQ(play_and_wait(Cue::kStart, "Gone"), "");
  EXPECT_EQ(speaker_->received().size() >= 7440u * 2, true);
  EXPECT_TRUE(system_.sizes().empty());
}

TEST(CuePlayerFallbackTest, FailuresBeforePlayingFallBackToTheSystemPlayer) {
  struct Case {
    SampleFormat format;
    std::function<void(platform::FakeDeviceFaults&)> fault;
    std::string reason;
  };
  // Each case stops play_sound_on_device at a different step: the format check, reading the
  // configuration, opening the stream and starting it. The error text must reach the log line
  // unchanged.
  const Case cases[] = {
      {SampleFormat::kI32, [](auto&) {}, "unsupported output format I32"},
      {SampleFormat::kF32, [](auto& f) { f.default_config = "no config"; }, "no config"},
      {SampleFormat::kF32, [](auto& f) { f.open = "busy"; }, "busy"},
      {SampleFormat::kU16, [](auto& f) { f.play = "cannot play"; }, "cannot play"},
  };
  for (const Case& c : cases) {
    platform::FakeAudioHost host;
    auto speaker = host.add_speaker("Speaker", {2, 48000, c.format});
    c.fault(speaker->faults());
    FakeClock clock;
    RecordingSystemPlayer system;
    CuePlayer player(host, clock, system);
    ::testing::internal::CaptureStderr();
    player.play_cue(Cue::kStart, "Speaker");
    player.wait_idle();
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "[sound] selected output failed (" + c.reason + "); falling back to system default\n");
    EXPECT_EQ(system.sizes(), std::vector<std::size_t>{kStartBytes}) << c.reason;
    // In the last case the stream was opened before play failed, so it must have been closed on
    // the way out.
    EXPECT_EQ(speaker->streams_alive(), 0) << c.reason;
  }
  platform::FakeAudioHost none;
  FakeClock clock;
  RecordingSystemPlayer system;
  CuePlayer player(none, clock, system);
  ::testing::internal::CaptureStderr();
  player.play_cue(Cue::kStop, "Speaker");
  player.wait_idle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[sound] selected output failed (no default output device); falling back to system "
            "default\n");
  EXPECT_EQ(system.sizes(), std::vector<std::size_t>{kStopBytes});
}

TEST_F(CuePlayerTest, AStalledDeviceIsWaitedForItsLengthPlus750ms) {
  // With no buffer pulled, finished is never set and only the deadline ends the wait. The empty
  // stderr shows that this counts as played.
  speaker_->set_pull_on_play(0);
  const MonoTime t0 = clock_.mono_now();
  EXPECT_EQ(play_and_wait(Cue::kStart, "Kopfhörer"), "");
  // 155 ms + 750 ms = 905 ms; checks every 20 ms: the first at or after it is at 920 ms.
  EXPECT_EQ(clock_.mono_now() - t0, 920ms);
  EXPECT_EQ(speaker_->streams_alive(), 0);
}

TEST_F(CuePlayerTest, SoundTestPlaysBothCuesOneAtATime) {
  EXPECT_TRUE(player_.sound_test("Kopfhörer")->is_null());
  player_.wait_idle();
  const auto start = convert_sound_for_device(*decode_cue_wav(cue_wav(Cue::kStart)), 2, 48000);
  const auto stop = convert_sound_for_device(*decode_cue_wav(cue_wav(Cue::kStop)), 2, 48000);
  const auto got = speaker_->received();
  // Each play asks for 100 buffers: the cue, then silence. The cues never interleave.
  auto begins_with = [&](std::size_t at, const std::vector<float>& cue) {
    return std::equal(cue.begin(), cue.end(), got.begin() + at);
  };
  const std::size_t per_play = 100 * 1024 * 2;
  ASSERT_EQ(got.size(), 2 * per_play);
  // Either order passes, since each cue has its own thread and the one that gets the lock first
  // plays first.
  EXPECT_TRUE((begins_with(0, start) && begins_with(per_play, stop)) ||
              (begins_with(0, stop) && begins_with(per_play, start)));
}

TEST_F(CuePlayerTest, SoundTestRunsOnItsThreadAndSpacesTheCues) {
  // Needs no lock: without a label both calls come from the one sound-test thread, and the test
  // reads after wait_idle.
  struct TimedPlayer : SystemSoundPlayer {
    FakeClock* clock;
    std::vector<std::pair<std::size_t, MonoTime>> played;
    std::string thread;
    void play_async(std::span<const std::uint8_t> wav) override {
      played.emplace_back(wav.size(), clock->mono_now());
      thread = current_thread_name();
    }
  } timed;
  timed.clock = &clock_;
  CuePlayer player(host_, clock_, timed);
  EXPECT_TRUE(player.sound_test(std::nullopt)->is_null());
  player.wait_idle();
  ASSERT_EQ(timed.played.size(), 2u);
  EXPECT_EQ(timed.played[0].first, kStartBytes);
  EXPECT_EQ(timed.played[1].first, kStopBytes);
  EXPECT_EQ(timed.played[1].second - timed.played[0].second, 360ms);
  // The name has 18 characters and Linux keeps 15, so the expected value is not the bare name.
  EXPECT_EQ(timed.thread, kernel_thread_name("talvero-sound-test"));
}

TEST_F(CuePlayerTest, CuesFollowTheSoundSettings) {
  testutil::TempDir dir;
  // Points load_settings at the temporary folder, so the user's own settings play no part.
  testutil::ScopedEnv root("TALVERO_DATA_ROOT", dir.path().string());
  struct Case {
    std::string settings;  // empty: no file
    std::vector<std::size_t> played;
  };
  // A null or missing switch counts as on, and a blank label as none.
  const Case cases[] = {
      {"", {kStartBytes}},
      {R"({"sound_enabled": true})", {kStartBytes}},
      {R"({"sound_enabled": false})", {}},
      {R"({"sound_enabled": null, "sound_output_label": " "})", {kStartBytes}},
  };
  for (const Case& c : cases) {
    // The case without a file must come first, because a file written by one case stays for the
    // next.
    if (!c.settings.empty()) testutil::write_file(dir / "config/settings.json", c.settings);
    RecordingSystemPlayer system;
    CuePlayer player(host_, clock_, system);
    player.play_cue_if_enabled(Cue::kStart);
    player.wait_idle();
    EXPECT_EQ(system.sizes(), c.played) << c.settings;
  }
  testutil::write_file(dir / "config/settings.json",
                       R"({"sound_enabled": true, "sound_output_label": "Kopfhörer"})");
  player_.play_cue_if_enabled(Cue::kStop);
  player_.wait_idle();
  EXPECT_GE(speaker_->received().size(), 7680u * 2);
}

}  // namespace
}  // namespace talvero::engine
