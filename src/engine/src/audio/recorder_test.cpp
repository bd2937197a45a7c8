/*
 * Drives the recorder, the level throttle and the device lists with fake microphones and a fake
 * clock, so that samples and report times can be predicted. A recording test gives the microphone
 * a signal, starts, pumps buffers, stops and takes the samples. Others check how a stream format
 * and a device are chosen, and what a failure leaves behind. A start prints the device name, so
 * standard error is captured around it and in some tests compared as well.
 */
#include "talvero/engine/audio/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "talvero/engine/audio/audio_devices.h"
#include "talvero/engine/audio/sample_convert.h"
#include "talvero/platform/fake_audio.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;
using platform::FakeAudioHost;
using platform::FakeSignal;
using platform::SampleFormat;
using platform::SupportedConfigRange;
using platform::SupportedStreamConfig;

// The test tone: 440 Hz and 1000 Hz, at time t in seconds.
double tone(double t) {
  // The amplitudes add up to at most 0.5, so neither the 0.1 wobble mixed in below nor the scaling
  // to 16 bits can push a sample past full scale.
  return 0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
         0.2 * std::sin(2 * std::numbers::pi * 1000 * t);
}

// The samples are taken after the stop, which closes the stream but keeps the recording. The clock
// can stand still, since no level callback is set.
std::vector<float> record_all(FakeAudioHost& host, platform::FakeMicrophone& mic,
                              bool use_default_config = true) {
  FakeClock clock;
  MicRecorder recorder(host, clock, use_default_config);
  ::testing::internal::CaptureStderr();
  auto started = recorder.start(std::nullopt);
  EXPECT_TRUE(started.ok()) << started.error().text();
  mic.pump();
  recorder.stop();
  ::testing::internal::GetCapturedStderr();
  return recorder.take_samples();
}

TEST(RecorderTest, ThreeInputFormatsGiveTheSame16kMonoSamples) {
  // 48 kHz stereo float whose channels average to the tone, 44.1 kHz mono 16-bit and 16 kHz
  // mono unsigned 16-bit, each one second in 10 ms buffers. Linear interpolation of the
  // 1000 Hz part at 44.1 kHz errs by at most (2*pi*1000/44100)^2 / 8 * 0.2 = 5.1e-4; 16-bit
  // steps add 1.5e-5. So every output lies within 1e-3 of the tone at 16 kHz.
  std::vector<float> stereo;
  for (int i = 0; i < 48000; ++i) {
    // The wobble is added to one channel and subtracted from the other, so it cancels in the
    // average. A recorder that kept one channel would be off by up to 0.1, a hundred times the
    // tolerance.
    const double t = i / 48000.0, wobble = 0.1 * std::sin(2 * std::numbers::pi * 3000 * t);
    stereo.push_back(static_cast<float>(tone(t) + wobble));
    stereo.push_back(static_cast<float>(tone(t) - wobble));
  }
  std::vector<int16_t> cd;
  for (int i = 0; i < 44100; ++i)
    cd.push_back(static_cast<int16_t>(std::lround(tone(i / 44100.0) * 32767)));
  std::vector<uint16_t> unsigned16;
  for (int i = 0; i < 16000; ++i) {
    // Unsigned samples put silence in the middle of the range: a tone of 0 becomes 32767.5,
    // rounded to 32768, and -1 would become 0.
    unsigned16.push_back(static_cast<uint16_t>(std::lround((tone(i / 16000.0) + 1) / 2 * 65535)));
  }
  struct Input {
    const char* name;
    FakeSignal signal;
    std::size_t buffer_frames;
  };
  const Input inputs[] = {
      {"48 kHz stereo float", FakeSignal::f32(48000, 2, stereo), 480},
      {"44.1 kHz mono 16-bit", FakeSignal::i16(44100, 1, cd), 441},
      {"16 kHz mono unsigned 16-bit", FakeSignal::u16(16000, 1, unsigned16), 160},
  };
  // Each buffer holds 10 ms and is resampled by itself to 160 samples, so 100 buffers give exactly
  // 16000.
  for (const Input& in : inputs) {
    FakeAudioHost host;
    auto mic = host.add_microphone("Mic");
    mic->set_signal(in.signal);
    mic->set_buffer_frames(in.buffer_frames);
    std::vector<float> got = record_all(host, *mic);
    ASSERT_EQ(got.size(), 16000u) << in.name;
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::fabs(got[i] - tone(i / 16000.0)));
    EXPECT_LT(worst, 1e-3) << in.name;
  }
}

// Nothing is carried from one chunk to the next. Two frames at 48 kHz are worth 2 / 3 of a sample
// at 16 kHz and give none, and 7 stereo samples hold three whole frames, so the last value is
// dropped.
TEST(RecorderTest, ChunksAreDownmixedAndResampledOnTheirOwn) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint16_t channels;
    std::uint32_t rate;
    std::size_t out;
  };
  std::vector<float> frames480;
  for (int i = 0; i < 960; ++i) frames480.push_back(static_cast<float>(i));
  const Case cases[] = {
      {"48 kHz stereo, 480 frames", frames480, 2, 48000, 160},
      {"44.1 kHz mono, 441 frames", std::vector<float>(441, 0.25f), 1, 44100, 160},
      {"2 frames at 48 kHz", {0.5f, 0.5f, 0.5f, 0.5f}, 2, 48000, 0},
      {"16 kHz stereo, 7 samples", {1, 3, 5, 7, 9, 11, 13}, 2, 16000, 3},
      {"empty", {}, 1, 44100, 0},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    SampleBuffer out;
    // A new throttle reports its first feed at once; one shared by the cases would hold back the
    // later ones, as the clock never moves.
    LevelThrottle level(clock);
    std::vector<std::pair<float, float>> reports;
    LevelCallback cb = [&](float peak, float rms) { reports.emplace_back(peak, rms); };
    process_input_chunk(c.samples, c.channels, c.rate, out, level, &cb);
    EXPECT_EQ(out.samples.size(), c.out) << c.name;
    EXPECT_EQ(reports.size(), 1u) << c.name << ": every chunk reaches the throttle";
    // The level is measured after resampling, so the two 0.5 frames that yield no output count as
    // silence.
    if (c.out == 0) {
      EXPECT_EQ(reports.at(0), std::make_pair(0.0f, 0.0f)) << c.name;
    }
  }
  // Sample i of the 48 kHz chunk is the channel average of frame 3i.
  SampleBuffer out;
  FakeClock clock;
  LevelThrottle level(clock);
  process_input_chunk(frames480, 2, 48000, out, level, nullptr);
  // Frame n holds 2n and 2n + 1, which average to 2n + 0.5. With n = 3i that is 6i + 0.5: output 1
  // comes from frame 3, which holds 6 and 7, and is 6.5.
  for (std::size_t i = 0; i < 160; ++i) ASSERT_EQ(out.samples[i], 6.0f * i + 0.5f) << i;
  EXPECT_EQ(downmix_to_mono(std::vector<float>{1, 3, 5, 7, 9, 11, 13}, 2),
            (std::vector<float>{2, 6, 10}));
}

TEST(RecorderTest, LevelReportsComeAtMostEvery50ms) {
  FakeAudioHost host;
  auto mic = host.add_microphone("Mic");
  std::vector<float> quiet(16000, 0.1f);
  // Being negative, it also checks that the peak is an absolute value: the report below is 0.9.
  quiet[8005] = -0.9f;  // one loud sample in the buffer of 500..510 ms
  mic->set_signal(FakeSignal::f32(16000, 1, quiet));
  mic->set_buffer_frames(160);
  FakeClock clock;
  const MonoTime t0 = clock.mono_now();
  MicRecorder recorder(host, clock, true);
  std::vector<std::pair<std::chrono::nanoseconds, float>> reports;
  recorder.set_level_callback(
      [&](float peak, float) { reports.emplace_back(clock.mono_now() - t0, peak); });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  mic->pump(SIZE_MAX, &clock);
  ::testing::internal::GetCapturedStderr();
  // One second makes 100 buffers of 10 ms. Reports come at 10, 60, 110 and so on up to 960 ms,
  // which is 950 / 50 + 1 = 20.
  ASSERT_EQ(reports.size(), 20u);
  EXPECT_EQ(reports.front().first, 10ms) << "the first buffer is reported at once";
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].first - reports[i - 1].first, 50ms) << "reported exactly at 50 ms";
  }
  // The loud sample lands in the report at 510 ms, which covers 470..510 ms.
  for (const auto& [at, peak] : reports) EXPECT_FLOAT_EQ(peak, at == 510ms ? 0.9f : 0.1f);
}

// Peak and RMS are kept apart, so one report can join values from different feeds: here 0.7 from
// the feed at 10 ms and 0.3 from the one at 49 ms. The NaN at 20 ms loses both comparisons and
// changes nothing. The first feed's values are gone by then, as a report clears both.
TEST(LevelThrottleTest, KeepsTheLoudestValuesAndIgnoresNaN) {
  FakeClock clock;
  LevelThrottle throttle(clock);
  std::vector<std::pair<float, float>> got;
  LevelCallback cb = [&](float p, float r) { got.emplace_back(p, r); };
  throttle.feed(0.2f, 0.1f, cb);  // at once
  clock.advance(10ms);
  throttle.feed(0.7f, 0.05f, cb);
  clock.advance(10ms);
  throttle.feed(NAN, NAN, cb);
  clock.advance(29ms);
  throttle.feed(0.1f, 0.3f, cb);  // 49 ms: held back
  clock.advance(1ms);
  throttle.feed(0.0f, 0.0f, cb);  // 50 ms: reported
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(0.2f, 0.1f));
  EXPECT_EQ(got[1], std::make_pair(0.7f, 0.3f));
  throttle.reset();
  throttle.feed(0.4f, 0.4f, cb);
  EXPECT_EQ(got.size(), 3u) << "a reset throttle reports at once";
}

TEST(RecorderTest, ADeviceErrorMidRecordingIsPrintedAndKeepsWhatCame) {
  FakeAudioHost host;
  auto mic = host.add_microphone("USB Mic");
  mic->set_signal(FakeSignal::f32(16000, 1, std::vector<float>(16000, 0.25f)));
  mic->set_buffer_frames(160);
  // Five buffers of 160 frames arrive before the error, which makes the 800 samples checked below.
  // The error is only logged; the recorder holds the stream until the stop closes it.
  mic->vanish_after(5, "device unplugged");
  FakeClock clock;
  MicRecorder recorder(host, clock, true);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  mic->pump();
  recorder.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] using input device: USB Mic\n[audio] stream error: device unplugged\n");
  EXPECT_EQ(recorder.take_samples(), std::vector<float>(800, 0.25f));
  EXPECT_EQ(mic->streams_alive(), 0);
}

TEST(RecorderTest, TakeSnapshotStopAndRestart) {
  FakeAudioHost host;
  auto mic = host.add_microphone("Mic");
  mic->set_signal(FakeSignal::f32(16000, 1, std::vector<float>(320, 0.5f)));
  mic->set_buffer_frames(160);
  FakeClock clock;
  MicRecorder recorder(host, clock, true);
  recorder.stop();  // nothing runs: nothing happens
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  mic->pump(1);
  EXPECT_EQ(recorder.snapshot().size(), 160u);
  EXPECT_EQ(recorder.snapshot().size(), 160u) << "a snapshot leaves the recording";
  // No stop or take comes between the two starts, so the second has to do both jobs itself.
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  EXPECT_EQ(mic->streams_alive(), 1) << "a new start closes the old stream";
  EXPECT_TRUE(recorder.snapshot().empty()) << "and empties the recording";
  mic->pump(1);
  recorder.stop();
  mic->pump(1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(recorder.take_samples().size(), 160u) << "nothing arrives after stop";
  EXPECT_TRUE(recorder.take_samples().empty());
}

TEST(RecorderTest, ALevelCallbackSetLaterCountsFromTheNextStart) {
  FakeAudioHost host;
  auto mic = host.add_microphone("Mic");
  mic->set_signal(FakeSignal::f32(16000, 1, std::vector<float>(3200, 0.5f)));
  FakeClock clock;
  MicRecorder recorder(host, clock, true);
  int reports = 0;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  // Set while a stream runs that copied the callback pointer, still empty, at its start. The
  // second start resets the throttle and copies the new pointer, so its first buffer is reported.
  recorder.set_level_callback([&](float, float) { ++reports; });
  mic->pump(1, &clock);
  EXPECT_EQ(reports, 0);
  ASSERT_TRUE(recorder.start(std::nullopt).ok());
  mic->pump(1, &clock);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reports, 1);
}

// Each case first records one buffer, then breaks the microphone and starts again, so the checks
// cover the old stream and samples too. In the play case a stream was already opened and must be
// closed again; in the format case the start fails before it opens one.
TEST(RecorderTest, StartFailuresLeaveNoStreamAndAnEmptyRecording) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeMicrophone&)> fault;
    std::string error;
  };
  const Case cases[] = {
      {"open", [](auto& m) { m.faults().open = "device busy"; }, "fake: device busy"},
      {"play", [](auto& m) { m.faults().play = "cannot start"; }, "fake: cannot start"},
      {"default config", [](auto& m) { m.faults().default_config = "no config"; },
       "no supported input config: no config"},
      {"format",
       [](auto& m) {
         m.set_default_config({1, 16000, SampleFormat::kI32});
       },
       "no supported input config: unsupported sample format I32"},
  };
  for (const Case& c : cases) {
    FakeAudioHost host;
    auto mic = host.add_microphone("Mic");
    FakeClock clock;
    MicRecorder recorder(host, clock, true);
    mic->set_signal(FakeSignal::f32(16000, 1, std::vector<float>(480, 0.5f)));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(recorder.start(std::nullopt).ok());
    mic->pump(1);
    c.fault(*mic);
    auto r = recorder.start(std::nullopt);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(mic->streams_alive(), 0) << c.name;
    EXPECT_TRUE(recorder.take_samples().empty()) << c.name;
  }
  FakeAudioHost empty;
  FakeClock clock;
  MicRecorder recorder(empty, clock, true);
  auto r = recorder.start("Anything");
  EXPECT_EQ(r.error(), AudioError::no_default_input());
  EXPECT_EQ(r.error().text(), "no default input device");
}

// The default-config flag is off, so each case goes through the scoring: 0, 10, 20 or 30 for the
// format, plus 100 and the channel count for more than one channel. With the winner first, the
// cases compare 10 with 102, 0 with 10, 102 with 104, 104 with 122, 30 with 30 and 30 with 102; in
// the last, no range covers 16 kHz.
TEST(RecorderTest, WhisperPicksThe16kRangeWithTheLowestScore) {
  using R = SupportedConfigRange;
  struct Case {
    const char* name;
    std::vector<R> ranges;
    std::optional<SupportedStreamConfig> chosen;  // nothing: the default config
    std::string error;
  };
  const SupportedStreamConfig fallback{2, 48000, SampleFormat::kF32};
  const Case cases[] = {
      {"mono 16-bit beats stereo float",
       {{2, 8000, 48000, SampleFormat::kF32}, {1, 16000, 16000, SampleFormat::kI16}},
       SupportedStreamConfig{1, 16000, SampleFormat::kI16},
       ""},
      {"mono float beats mono 16-bit",
       {{1, 16000, 16000, SampleFormat::kI16}, {1, 8000, 96000, SampleFormat::kF32}},
       SupportedStreamConfig{1, 16000, SampleFormat::kF32},
       ""},
      {"fewer channels win among multi-channel ranges",
       {{4, 16000, 16000, SampleFormat::kF32}, {2, 16000, 16000, SampleFormat::kF32}},
       SupportedStreamConfig{2, 16000, SampleFormat::kF32},
       ""},
      {"the format outweighs the channel count",
       {{4, 16000, 16000, SampleFormat::kF32}, {2, 16000, 16000, SampleFormat::kU16}},
       SupportedStreamConfig{4, 16000, SampleFormat::kF32},
       ""},
      {"equal scores keep the earlier",
       {{1, 16000, 16000, SampleFormat::kU8}, {1, 16000, 16000, SampleFormat::kI32}},
       std::nullopt,
       "no supported input config: unsupported sample format U8"},
      {"an unsupported mono format is preferred and fails",
       {{2, 16000, 16000, SampleFormat::kF32}, {1, 16000, 16000, SampleFormat::kI32}},
       std::nullopt,
       "no supported input config: unsupported sample format I32"},
      {"no 16 kHz range: the default config",
       {{1, 44100, 48000, SampleFormat::kI16}, {2, 22050, 15999, SampleFormat::kF32}},
       fallback,
       ""},
  };
  for (const Case& c : cases) {
    FakeAudioHost host;
    auto mic = host.add_microphone("Mic");
    mic->set_supported_configs(c.ranges);
    mic->set_default_config(fallback);
    FakeClock clock;
    MicRecorder recorder(host, clock, false);
    ::testing::internal::CaptureStderr();
    auto r = recorder.start(std::nullopt);
    ::testing::internal::GetCapturedStderr();
    // A winner in a format the stream code does not accept is never opened, so the choice is read
    // from the format named in the error: U8 for the tie, whose range comes first.
    if (c.chosen) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(mic->last_opened(), c.chosen) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  FakeAudioHost host;
  auto mic = host.add_microphone("Mic");
  // A failed query is an error and does not fall back to the default config; only a list without a
  // 16 kHz range does.
  mic->faults().supported_configs = "query failed";
  FakeClock clock;
  MicRecorder recorder(host, clock, false);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(recorder.start(std::nullopt).error().text(), "no supported input config: query failed");
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(uses_default_input_config("parakeet"));
  EXPECT_FALSE(uses_default_input_config(" Whisper "));
}

TEST(DeviceChoiceTest, LabelsMatchExactlyFirstThenByContainment) {
  FakeAudioHost host;
  auto unreadable = host.add_microphone("mikro unreadable");
  // This one comes first and its name would match "mikro", but a device whose name cannot be read
  // is skipped.
  unreadable->faults().name = "gone";
  host.add_microphone("Headset");
  host.add_microphone("Webcam Mikrofon");
  host.add_microphone("USB Mikrofon");
  host.add_microphone("Mikro");
  host.add_microphone("Äußeres Mikro");
  auto devices = *host.input_devices();
  struct Case {
    std::string label;
    std::optional<std::string> device;
  };
  // "Webcam Mikrofon" is the first readable name to contain "mikro" or "mikrofon". It wins for the
  // label "mikrofon", which no name equals, but loses to the exact "Mikro" further down.
  // "ÄUSSERES" finds nothing, since its lower case has "ss" where the name has "ß".
  const Case cases[] = {
      {"[2] USB Mikrofon", "USB Mikrofon"},
      {"[2] usb mikrofon ", "USB Mikrofon"},
      {"mikrofon", "Webcam Mikrofon"},
      {"Mikro", "Mikro"},
      {"MIKRO", "Mikro"},
      {"äußeres", "Äußeres Mikro"},  // containment compares Unicode lower case
      {"ÄUSSERES", std::nullopt},
      {"Lautsprecher", std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = match_device_label(devices, c.label);
    EXPECT_EQ(d ? std::optional<std::string>(*d->name()) : std::nullopt, c.device) << c.label;
  }
}

TEST(DeviceChoiceTest, UnmatchedLabelsFallBackToTheDefaultWithAHint) {
  FakeAudioHost host;
  host.add_microphone("Headset");
  auto usb = host.add_microphone("USB Mikrofon");
  // The default is the second microphone, so a match on "Headset" cannot be mistaken for the
  // fallback.
  host.set_default_input(usb);
  struct Case {
    std::optional<std::string> label;
    bool fail_list;
    std::string device;
    std::string log;
  };
  const Case cases[] = {
      {std::nullopt, false, "USB Mikrofon", ""},
      {"  ", false, "USB Mikrofon", ""},
      {" head", false, "Headset", ""},
      {" Studio \"A\" ", false, "USB Mikrofon",
       "[audio] mic hint \"Studio \\\"A\\\"\" not matched — using host default\n"},
      {"Headset", true, "USB Mikrofon",
       "[audio] mic hint \"Headset\" not matched — using host default\n"},
  };
  for (const Case& c : cases) {
    // The host is shared by the cases, so the one that breaks the list comes last. Its label names
    // a real device, yet the default is used, because there is no list to search.
    if (c.fail_list) host.fail_input_list("list failed");
    ::testing::internal::CaptureStderr();
    auto d = find_input_device(host, c.label);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*(*d)->name(), c.device);
  }
}

// Of two names equal but for ASCII case the first is kept, blank and unreadable names are left
// out, and the order ignores case: plain byte order would put "beta" after "Mikrofon (USB)".
TEST(AudioDevicesTest, LabelsAreTrimmedDeduplicatedAndSorted) {
  FakeAudioHost host;
  host.add_microphone("Mikrofon (USB)");
  host.add_microphone("mikrofon (usb)");
  host.add_microphone("  Headset  ");
  host.add_microphone("   ");
  host.add_microphone("beta");
  host.add_microphone("Gamma");
  host.add_microphone("Alpha");
  host.add_microphone("ÄPFEL");
  host.add_microphone("äpfel");  // same lower case, but not the same ignoring ASCII case
  host.add_microphone("Broken")->faults().name = "gone";
  EXPECT_EQ(audio_input_devices(host)->dump(),
            R"j([{"label":"Alpha"},{"label":"beta"},{"label":"Gamma"},{"label":"Headset"},)j"
            R"j({"label":"Mikrofon (USB)"},{"label":"ÄPFEL"},{"label":"äpfel"}])j");
}

// A failed list is not an error to the caller: both calls return a value holding an empty array,
// and the reason goes to standard error.
TEST(AudioDevicesTest, AListFailureIsPrintedAndGivesAnEmptyList) {
  FakeAudioHost host;
  host.fail_input_list("no backend");
  host.fail_output_list("no backend");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*audio_input_devices(host), Json::array());
  EXPECT_EQ(*audio_output_devices(host), Json::array());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[audio] input device list failed: no backend\n"
            "[audio] output device list failed: no backend\n");
  FakeAudioHost ok;
  ok.add_speaker(" Lautsprecher ", {2, 48000, SampleFormat::kF32});
  EXPECT_EQ(audio_output_devices(ok)->dump(), R"([{"label":"Lautsprecher"}])");
}

}  // namespace
}  // namespace talvero::engine
