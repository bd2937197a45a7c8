/*
 * Runs the microphone monitor against a fake audio host, a fake clock and a recorder of UI events.
 * The fixture's microphone plays a known signal; a test starts the monitor, pumps buffers while
 * the clock moves on, and checks which events went out and how many streams are open. Failure
 * cases check the error text.
 */
#include "talvero/engine/audio/mic_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "talvero/engine/audio/sample_convert.h"
#include "talvero/platform/fake_audio.h"
#include "test_support.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;
using platform::FakeSignal;
using platform::SampleFormat;

class MicMonitorTest : public ::testing::Test {
 protected:
  MicMonitorTest() {
    mic_ = host_.add_microphone("Mic");
    // 48 kHz stereo 16-bit whose left channel peaks at 0.5 and right at 0.1: a peak of 0.3.
    std::vector<int16_t> s;
    // Only odd frames are loud, and the channels differ, so a monitor that took the left channel
    // alone would report 0.5.
    for (int i = 0; i < 48000; ++i) {
      s.push_back(i % 2 ? 16384 : 0);
      s.push_back(i % 2 ? 3277 : 0);
    }
    mic_->set_signal(FakeSignal::i16(48000, 2, s));
  }
  MicMonitorEnv env() { return {host_, clock_, events_}; }

  platform::FakeAudioHost host_;
  std::shared_ptr<platform::FakeMicrophone> mic_;
  FakeClock clock_;
  testing::RecordingEvents events_;
  MicMonitor monitor_;
};

TEST_F(MicMonitorTest, SendsThePeakAtMostEvery50ms) {
  ::testing::internal::CaptureStderr();
  auto r = mic_monitor_start(monitor_, env(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no mic hint line without a label";
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(mic_->last_opened(), (platform::SupportedStreamConfig{2, 48000, SampleFormat::kI16}));
  mic_->set_buffer_frames(480);
  // 480 frames at 48 kHz are 10 ms, so the clock reads 10 ms at the first buffer, which reports at
  // once; the next report after 160 ms would be due at 210 ms.
  mic_->pump(20, &clock_);  // 200 ms
  auto sent = events_.sent();
  ASSERT_EQ(sent.size(), 4u);  // at 10, 60, 110 and 160 ms
  for (const auto& [event, payload] : sent) {
    EXPECT_EQ(event, "mic:level");
    ASSERT_TRUE(payload.is_number_float());
    // The integer division drops a half, 9830 for 9830.5, which is about 1.5e-5 after scaling and
    // well inside the tolerance.
    EXPECT_NEAR(payload.get<double>(), (16384 + 3277) / 2 / 32767.0, 1e-4);
  }
  EXPECT_TRUE(mic_monitor_stop(monitor_)->is_null());
  EXPECT_EQ(mic_->streams_alive(), 0);
}

TEST_F(MicMonitorTest, ALaterStartReplacesTheStreamAndAFailedOneLeavesNone) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mic_monitor_start(monitor_, env(), std::nullopt).ok());
  // A blank label is trimmed to nothing and picks the default device, as no label does.
  ASSERT_TRUE(mic_monitor_start(monitor_, env(), "  ").ok());
  EXPECT_EQ(mic_->streams_opened(), 2);
  EXPECT_EQ(mic_->streams_alive(), 1);
  mic_->faults().open = "busy";
  auto r = mic_monitor_start(monitor_, env(), std::nullopt);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "fake: busy");
  EXPECT_FALSE(monitor_.running());
  EXPECT_EQ(mic_->streams_alive(), 0);
  EXPECT_TRUE(mic_monitor_stop(monitor_)->is_null()) << "stop without a test answers null";
}

TEST_F(MicMonitorTest, FailsWithTheAudioErrorText) {
  platform::FakeAudioHost none;
  auto r = mic_monitor_start(monitor_, {none, clock_, events_}, std::nullopt);
  EXPECT_EQ(r.error(), "no default input device");
  // The 64-bit float format is refused before the device is opened.
  mic_->set_default_config({1, 48000, SampleFormat::kF64});
  ::testing::internal::CaptureStderr();
  r = mic_monitor_start(monitor_, env(), std::nullopt);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error(), "no supported input config: unsupported sample format F64");
}

TEST(MicLevelTest, PeakIsABareNumberOrNull) {
  testing::RecordingEvents events;
  // JSON has no infinity or NaN, so both go out as null.
  emit_mic_level(events, 0.1f);
  emit_mic_level(events, std::numeric_limits<float>::infinity());
  emit_mic_level(events, NAN);
  auto sent = events.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].second.dump(), "0.1");
  EXPECT_TRUE(sent[1].second.is_null());
  EXPECT_TRUE(sent[2].second.is_null());
  EXPECT_EQ(float_to_json(1e-7f).dump(), "1e-07");
}

}  // namespace
}  // namespace talvero::engine
