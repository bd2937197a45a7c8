#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "streaming_test_support.h"
#include "talvero/common/clock.h"
#include "talvero/engine/streaming/streaming.h"

namespace talvero::engine {
namespace {

using testing::append_silence;
using testing::append_speech;
using testing::counting_speech;
using ::testing::HasSubstr;
using testing::ScriptedSidecar;
using testing::second_words;
using testing::seconds_heard;
using testing::window_answer;
using WindowCall = ScriptedSidecar::WindowCall;
using std::chrono::milliseconds;

// A recording that grows by a fixed step at every look, as 400 ms of audio would, and clears
// the run flag at a chosen look.
class GrowingRecorder : public Recorder {
 public:
  GrowingRecorder(std::vector<float> samples, std::uint64_t per_look, std::atomic<bool>& run,
                  int last_look)
      : samples_(std::move(samples)), per_look_(per_look), run_(run), last_look_(last_look) {}

  std::vector<float> snapshot() override {
    ++looks;
    if (looks == last_look_) run_ = false;
    const std::uint64_t n = std::min<std::uint64_t>(samples_.size(), looks * per_look_);
    return std::vector<float>(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  Status<AudioError> start(const std::optional<std::string>&) override { return Unit{}; }
  void stop() override {}
  std::vector<float> take_samples() override { return {}; }
  void set_level_callback(LevelCallback) override {}

  int looks = 0;

 private:
  std::vector<float> samples_;
  std::uint64_t per_look_;
  std::atomic<bool>& run_;
  int last_look_;
};

constexpr std::uint64_t kPerLook = 6'400;  // 400 ms

// A recognizer that hears which seconds of `counting_speech` a window holds.
Result<Response, SidecarError> hear_seconds(const WindowCall& call) {
  return window_answer(seconds_heard(call.heard));
}

// Answers in turn, and the look each request came with.
struct Script {
  Script(std::vector<std::string> answers, const GrowingRecorder& recorder)
      : answers(std::move(answers)), recorder(recorder) {}
  ScriptedSidecar::Respond respond() {
    return [this](const WindowCall&) -> Result<Response, SidecarError> {
      looks.push_back(recorder.looks);
      return window_answer(answers.at(looks.size() - 1));
    };
  }

  std::vector<std::string> answers;
  const GrowingRecorder& recorder;
  std::vector<int> looks;
};

std::vector<std::size_t> window_lengths(const ScriptedSidecar& sidecar) {
  std::vector<std::size_t> lengths;
  for (const auto& call : sidecar.calls) lengths.push_back(call.heard.size());
  return lengths;
}

class StreamingWatcherTest : public testing::StreamingTest {
 protected:
  StreamingResult watch(Recorder& recorder, SidecarRequests& sidecar) {
    return run_streaming_watcher(recorder, sidecar, "de", run_, clock_);
  }
  milliseconds slept() const {
    return std::chrono::duration_cast<milliseconds>(clock_.mono_now() - MonoTime{});
  }

  std::atomic<bool> run_{true};
  mutable FakeClock clock_;
};

TEST_F(StreamingWatcherTest, ContinuousSpeechIsCutEverySixSeconds) {
  GrowingRecorder recorder(counting_speech(480'000), kPerLook, run_, 75);
  std::vector<int> looks;
  ScriptedSidecar sidecar([&](const WindowCall& call) {
    looks.push_back(recorder.looks);
    return hear_seconds(call);
  });
  const StreamingResult result = watch(recorder, sidecar);

  EXPECT_EQ(result.boundaries, (std::vector<std::uint64_t>{96'000, 192'000, 288'000, 384'000}));
  // Looks without room for a cut move the search on to 1 s before the end.
  EXPECT_EQ(result.scanned_to, 480'000u - 16'000u);
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(result.text, second_words(0, 23));
  // Each cut once the recording reaches 1 s beyond it; the fourth window reaches back to the
  // first cut, plus the lead-in.
  EXPECT_EQ(looks, (std::vector<int>{18, 33, 48, 63}));
  EXPECT_EQ(window_lengths(sidecar), (std::vector<std::size_t>{96'000, 192'000, 288'000, 292'000}));
  for (const auto& call : sidecar.calls) EXPECT_EQ(call.language, "de");
  EXPECT_EQ(slept(), milliseconds(75 * 400));
}

TEST_F(StreamingWatcherTest, RecordingShorterThanFourSecondsGetsNoCut) {
  std::vector<float> samples;
  append_speech(samples, 20'000);
  append_silence(samples, 10'000);
  append_speech(samples, 32'400);  // 3.9 s in all
  GrowingRecorder recorder(samples, kPerLook, run_, 30);
  ScriptedSidecar sidecar(hear_seconds);
  const StreamingResult result = watch(recorder, sidecar);
  EXPECT_TRUE(sidecar.calls.empty());
  EXPECT_TRUE(result.boundaries.empty());
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.scanned_to, 0u);
  EXPECT_FALSE(result.failed);
}

// The final window's start is found from what was recorded when the last cut was made, and is
// the one that the whole recording gives at the release.
TEST_F(StreamingWatcherTest, FinalWindowStartIsFoundAtTheLastCut) {
  std::vector<float> samples;
  append_speech(samples, 40'000);
  append_silence(samples, 8'000);  // inside the final window's search before the cut
  append_speech(samples, 52'000);
  append_silence(samples, 8'000);  // the cut
  append_speech(samples, 92'000);  // to 200 000
  GrowingRecorder recorder(samples, kPerLook, run_, 40);
  ScriptedSidecar sidecar([](const WindowCall&) { return window_answer("eins"); });
  const StreamingResult result = watch(recorder, sidecar);
  ASSERT_EQ(result.boundaries.size(), 1u);
  const std::uint64_t last = result.boundaries.back();
  ASSERT_TRUE(result.tail_start.has_value());
  EXPECT_EQ(*result.tail_start, tail_window_start(samples, last));
  EXPECT_EQ(*result.tail_start, 40'000 + 288 + 7'743 / 2) << "the pause at 2.5 s";
}

TEST_F(StreamingWatcherTest, CutGoesIntoTheLongestPauseTheLaterOnTies) {
  struct Case {
    const char* name;
    std::uint64_t first_pause, second_pause;
    std::uint64_t cut;
  };
  // Pauses of z zeros at 4 s and 6 s; the quiet run of each starts 288 samples in and is
  // z - 257 long.
  const Case cases[] = {
      {"equal", 8'000, 8'000, 96'000 + 288 + 7'743 / 2},
      {"longer first", 9'000, 8'000, 64'000 + 288 + 8'743 / 2},
      {"longer second", 7'000, 8'000, 96'000 + 288 + 7'743 / 2},
  };
  for (const Case& c : cases) {
    std::vector<float> samples;
    append_speech(samples, 64'000);
    append_silence(samples, c.first_pause);
    append_speech(samples, 96'000 - samples.size());
    append_silence(samples, c.second_pause);
    append_speech(samples, 160'000 - samples.size());
    run_ = true;
    // All of it at the first look.
    GrowingRecorder recorder(samples, samples.size(), run_, 1);
    ScriptedSidecar sidecar([](const WindowCall&) { return window_answer("eins"); });
    const StreamingResult result = watch(recorder, sidecar);
    EXPECT_EQ(result.boundaries, (std::vector<std::uint64_t>{c.cut})) << c.name;
    EXPECT_EQ(window_lengths(sidecar), (std::vector<std::size_t>{c.cut})) << c.name;
    EXPECT_EQ(result.text, "eins") << c.name;
  }
}

TEST_F(StreamingWatcherTest, FailedWindowStopsTheWatcher) {
  GrowingRecorder recorder(counting_speech(480'000), kPerLook, run_, 75);
  Response failure;
  failure.error = "kaputt";
  ScriptedSidecar sidecar([&](const WindowCall&) { return failure; });
  ::testing::internal::CaptureStderr();
  const StreamingResult result = watch(recorder, sidecar);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(result.failed);
  EXPECT_TRUE(result.boundaries.empty());
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(recorder.looks, 18);  // no further look although the flag is still set
  EXPECT_TRUE(run_);
  EXPECT_THAT(stderr_text,
              HasSubstr("[runtime] Fenster fehlgeschlagen: transcribe: sidecar reported error: "
                        "kaputt\n"));
  EXPECT_THAT(log(), HasSubstr(" [streaming] Fenster fehlgeschlagen: transcribe: sidecar "
                               "reported error: kaputt\n"));
}

TEST_F(StreamingWatcherTest, WindowWithoutAnchorIsDroppedAndTheSameCutTriedAgain) {
  GrowingRecorder recorder(counting_speech(480'000), kPerLook, run_, 34);
  Script script({"eins zwei drei", "ganz anders hier", "eins zwei drei vier"}, recorder);
  ScriptedSidecar sidecar(script.respond());
  const StreamingResult result = watch(recorder, sidecar);

  EXPECT_EQ(script.looks, (std::vector<int>{18, 33, 34}));
  EXPECT_EQ(window_lengths(sidecar), (std::vector<std::size_t>{96'000, 192'000, 192'000}));
  EXPECT_EQ(result.boundaries, (std::vector<std::uint64_t>{96'000, 192'000}));
  EXPECT_EQ(result.scanned_to, 192'000u);
  EXPECT_EQ(result.text, "eins zwei drei vier");
  EXPECT_THAT(log(), HasSubstr(" [streaming] Fenster 12.0s ohne Anker verworfen\n"));
}

TEST_F(StreamingWatcherTest, DroppedWindowChangesNothingAnEmptyOneStillCuts) {
  struct Case {
    const char* name;
    std::string second_answer;
    std::vector<std::uint64_t> boundaries;
    std::uint64_t scanned_to;
    bool dropped;
  };
  // The second window comes with look 33, the last one; look 32 left the search 1 s before the
  // end of its 204 800 samples.
  const Case cases[] = {
      {"no anchor", "ganz anders hier", {96'000}, 32 * kPerLook - 16'000, true},
      {"empty", " \n ", {96'000, 192'000}, 192'000, false},
  };
  for (const Case& c : cases) {
    run_ = true;
    GrowingRecorder recorder(counting_speech(480'000), kPerLook, run_, 33);
    Script script({"eins zwei drei", c.second_answer}, recorder);
    ScriptedSidecar sidecar(script.respond());
    const std::size_t log_size = log().size();
    const StreamingResult result = watch(recorder, sidecar);
    EXPECT_EQ(script.looks, (std::vector<int>{18, 33})) << c.name;
    EXPECT_EQ(result.boundaries, c.boundaries) << c.name;
    EXPECT_EQ(result.scanned_to, c.scanned_to) << c.name;
    EXPECT_EQ(result.text, "eins zwei drei") << c.name;
    EXPECT_EQ(log().substr(log_size).find("ohne Anker verworfen") != std::string::npos, c.dropped)
        << c.name;
  }
}

TEST_F(StreamingWatcherTest, ClearedRunFlagStopsIt) {
  {
    run_ = false;
    GrowingRecorder recorder(counting_speech(480'000), kPerLook, run_, 0);
    ScriptedSidecar sidecar(hear_seconds);
    const StreamingResult result = watch(recorder, sidecar);
    EXPECT_EQ(recorder.looks, 0);
    EXPECT_EQ(slept(), milliseconds(0));
    EXPECT_TRUE(result.boundaries.empty());
  }
  {
    // Cleared during a window request: that window still counts, and no further pause follows.
    run_ = true;
    GrowingRecorder recorder(counting_speech(480'000), kPerLook, run_, 0);
    ScriptedSidecar sidecar([&](const WindowCall& call) {
      run_ = false;
      return hear_seconds(call);
    });
    const StreamingResult result = watch(recorder, sidecar);
    EXPECT_EQ(recorder.looks, 18);
    EXPECT_EQ(slept(), milliseconds(18 * 400));
    EXPECT_EQ(result.boundaries, (std::vector<std::uint64_t>{96'000}));
    EXPECT_EQ(result.text, second_words(0, 5));
  }
}

}  // namespace
}  // namespace talvero::engine
