/*
 * Drives the two entry points for one sidecar request, transcribe_streaming_window and
 * transcribe_tail, with synthetic samples and a scripted sidecar in place of the model. The
 * sidecar records each call, so a test can compare what was sent (path, language, decoded samples)
 * with what came back. Window tests cover the WAV round trip, error mapping and file clean-up.
 * Tail tests build a recording and an earlier result with cut_at, then check where the last window
 * starts, how its text is joined and who holds its file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "learning/learning_test_env.h"
#include "streaming_test_support.h"
#include "talvero/engine/streaming/streaming.h"
#include "talvero/engine/temp_file.h"

namespace talvero::engine {
namespace {

using testing::append_silence;
using testing::append_speech;
using testing::ScriptedSidecar;
using ::testing::StartsWith;
using testing::window_answer;

using WindowCall = ScriptedSidecar::WindowCall;
namespace fs = std::filesystem;

ScriptedSidecar answering(std::string text) {
  // The text is captured by copy because the handler outlives this function's parameter.
  return ScriptedSidecar([text](const WindowCall&) { return window_answer(text); });
}

class StreamingWindowTest : public testing::StreamingTest {};

TEST_F(StreamingWindowTest, SendsTheWindowAsWavWithTheLanguage) {
  std::vector<float> window;
  append_speech(window, 1'000, 0.25f);
  append_silence(window, 500);
  auto sidecar = answering("  Hallo Welt ");
  auto text = transcribe_streaming_window(sidecar, window, "de");
  ASSERT_TRUE(text.ok()) << text.error().text();
  // The spaces around the answer survive: a window's text comes back untrimmed, while the tail's
  // join below does trim.
  EXPECT_EQ(*text, "  Hallo Welt ");
  ASSERT_EQ(sidecar.calls.size(), 1u);
  EXPECT_EQ(sidecar.calls[0].language, "de");
  // The process keeps one folder per TMPDIR, so this second claim returns the folder the window
  // file was made in.
  EXPECT_EQ(sidecar.calls[0].wav_path.parent_path(), claim_temp_folder()->folder);
  ASSERT_EQ(sidecar.calls[0].heard.size(), window.size());
  // The samples went through a WAV file, so speech matches only within a tolerance. Index 1 200
  // lies in the silence that fills 1 000 to 1 499, and zero comes back exactly.
  EXPECT_NEAR(sidecar.calls[0].heard[0], 0.25f, 1e-4);
  EXPECT_EQ(sidecar.calls[0].heard[1'200], 0.0f);
}

TEST_F(StreamingWindowTest, AnswersAndErrors) {
  struct Case {
    const char* name;
    Result<Response, SidecarError> answer;
    Result<std::string, WindowError> expected;
  };
  Response no_text;
  no_text.ok = true;
  Response failed;
  failed.error = "model crashed";
  // Neither ok nor error is set: the default answer counts as a failure, and its missing reason
  // reads "unknown".
  const Response failed_silently;
  const Case cases[] = {
      {"no text", no_text, std::string()},
      {"reported failure", failed,
       err(WindowError::transcribe("sidecar reported error: model crashed"))},
      {"reported failure without reason", failed_silently,
       err(WindowError::transcribe("sidecar reported error: unknown"))},
      {"no answer", err(SidecarError::timed_out(std::chrono::seconds(90))),
       err(WindowError::transcribe("sidecar response timed out after 90s"))},
  };
  for (const Case& c : cases) {
    // Capturing the case by reference is enough, as the sidecar lives no longer than this
    // iteration.
    ScriptedSidecar sidecar([&](const WindowCall&) { return c.answer; });
    auto text = transcribe_streaming_window(sidecar, std::vector<float>(800, 0.1f), "en");
    ASSERT_EQ(text.ok(), c.expected.ok()) << c.name;
    if (text.ok()) {
      EXPECT_EQ(*text, *c.expected) << c.name;
    } else {
      EXPECT_EQ(text.error().kind, WindowError::Kind::kTranscribe) << c.name;
      EXPECT_EQ(text.error().text(), c.expected.error().text()) << c.name;
    }
    // Holds for success and failure alike, and while the result is still alive: a plain window's
    // file is gone once the call returns. Only files are listed, so the process's folder may stay.
    EXPECT_EQ(testing::temp_files_below(tmp_.path()), std::vector<std::string>{}) << c.name;
  }
}

// One sidecar serves both blocks, so the final check that it heard nothing covers both failures.
TEST_F(StreamingWindowTest, FileFailuresNeverReachTheSidecar) {
  auto sidecar = answering("nie");
  {
    // TMPDIR names a folder that does not exist, so claiming the temporary folder fails before a
    // file is made. The block's end restores TMPDIR, which the next case needs to get as far as
    // writing.
    testutil::ScopedEnv missing("TMPDIR", (tmp_.path() / "missing").string());
    auto text = transcribe_streaming_window(sidecar, std::vector<float>(800, 0.1f), "de");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind, WindowError::Kind::kTempFile);
    EXPECT_THAT(text.error().text(), StartsWith("tempfile: "));
  }
  {
    // The empty file can still be created, but 800 samples do not fit in 100 bytes, so the failure
    // moves from creation to writing.
    testing::FileSizeLimit full_disk(100);
    auto text = transcribe_streaming_window(sidecar, std::vector<float>(800, 0.1f), "de");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind, WindowError::Kind::kWavWrite);
    EXPECT_THAT(text.error().text(), StartsWith("wav write: wav: "));
  }
  EXPECT_TRUE(sidecar.calls.empty());
}

// --- transcribe_tail -----------------------------------------------------------------------

// As in the pause finder's tests: at speech level 0.5 a pause of z zeros starting at p is the
// quiet run from p + 288 of length z - 257.
constexpr std::uint64_t kQuietDelay = 288;
// For example, 7 000 zeros at 270 000 give a quiet run from 270 288 of length 6 743.
constexpr std::uint64_t kRunShortening = 257;

StreamingResult cut_at(std::uint64_t last, std::string text = "Bisher") {
  return StreamingResult{
      .text = std::move(text), .boundaries = {96'000, last}, .scanned_to = last, .failed = false};
}

TEST_F(StreamingWindowTest, TailStartsInTheLatestPauseOfItsSearch) {
  // Last cut at 20 s: the search spans 14 s to 18 s. The longer pause comes first, a later one
  // lies past the search.
  std::vector<float> samples;
  append_speech(samples, 230'000);
  append_silence(samples, 10'000);  // 230 000
  append_speech(samples, 30'000);
  append_silence(samples, 7'000);  // 270 000
  append_speech(samples, 23'000);
  append_silence(samples, 9'000);  // 300 000
  append_speech(samples, 91'000);  // to 400 000
  // The middle of the second pause: 270 288 + 3 371 = 273 659, the half rounded down. The window
  // opens 4 000 samples of lead-in earlier, at 269 659, and so holds 130 341 samples. Choosing the
  // longer first pause would give a larger window and fail here.
  const std::uint64_t start = 270'000 + kQuietDelay + (7'000 - kRunShortening) / 2;
  auto sidecar = answering("x");
  auto tail = transcribe_tail(sidecar, samples, "de", cut_at(320'000));
  ASSERT_TRUE(tail.ok()) << tail.error().text();
  EXPECT_EQ(tail->window_samples, 400'000 - (start - 4'000));
  ASSERT_EQ(sidecar.calls.size(), 1u);
  EXPECT_EQ(sidecar.calls[0].heard.size(), tail->window_samples);
  EXPECT_EQ(sidecar.calls[0].language, "de");
}

TEST_F(StreamingWindowTest, TailWithoutPauseStartsTwoSecondsBeforeTheLastCut) {
  struct Case {
    std::uint64_t last, samples, window;
  };
  // At 16 000 samples a second the first start is 320 000 - 32 000 - 4 000 = 284 000. In the
  // others the subtraction would pass below zero, for 34 000 only once the lead-in is taken off,
  // so the start stays at 0 and the window is the whole recording.
  const Case cases[] = {
      {320'000, 400'000, 400'000 - 284'000},  // 2 s and the lead-in before the cut
      {34'000, 60'000, 60'000},               // both bounds at the start of the recording
      {20'000, 30'000, 30'000},
  };
  for (const Case& c : cases) {
    std::vector<float> samples;
    append_speech(samples, c.samples);
    auto sidecar = answering("x");
    auto tail = transcribe_tail(sidecar, samples, "de", cut_at(c.last));
    ASSERT_TRUE(tail.ok()) << tail.error().text();
    EXPECT_EQ(tail->window_samples, c.window) << c.last;
  }
}

TEST_F(StreamingWindowTest, TailJoinsByMergeOrElsePlainly) {
  // Eighteen words, which with "alpha beta gamma" make exactly the 21 the seam compares; one more
  // would push "alpha" out of reach. The leading space lets the string be appended directly.
  const std::string fillers = " f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 f13 f14 f15 f16 f17 f18";
  struct Case {
    const char* name;
    std::string so_far, heard, expected;
  };
  // A merge keeps the earlier text's punctuation in the overlap, hence the comma after "Test". The
  // plain join trims the new text, turns the trailing ellipsis into a full stop and capitalises
  // what follows. In the last case the match at "alpha" replaces everything after it, fillers
  // included.
  const Case cases[] = {
      {"merge", "Das ist ein Test, und dann", "ein Test und dann weiter",
       "Das ist ein Test, und dann weiter"},
      {"plain join", "Hallo Welt…", " danke schön ", "Hallo Welt. Danke schön"},
      {"nothing so far", "", "  neu hier ", "neu hier"},
      {"nothing heard", "Alles klar", " ", "Alles klar"},
      // Without a pause the window starts 2.25 s before the last cut, lead-in included: the
      // seam compares 21 words, enough to reach back to "alpha".
      {"overlap with the lead-in", "alpha beta gamma" + fillers, "alpha beta gamma delta",
       "alpha beta gamma delta"},
  };
  for (const Case& c : cases) {
    std::vector<float> samples;
    append_speech(samples, 400'000);
    auto sidecar = answering(c.heard);
    auto tail = transcribe_tail(sidecar, samples, "de", cut_at(320'000, c.so_far));
    ASSERT_TRUE(tail.ok()) << c.name;
    EXPECT_EQ(tail->text, c.expected) << c.name;
  }
}

// The answered window's file is the caller's to remove (with the history line, off the road to
// the paste); it goes with the last holder.
TEST_F(StreamingWindowTest, TheTailsWindowFileGoesWithItsHolder) {
  std::vector<float> samples;
  append_speech(samples, 400'000);
  auto sidecar = answering("weiter");
  auto tail = transcribe_tail(sidecar, samples, "de", cut_at(320'000, "so weit"));
  ASSERT_TRUE(tail.ok());
  ASSERT_TRUE(tail->window_file);
  EXPECT_EQ(tail->window_file->path(), sidecar.calls.at(0).wav_path);
  EXPECT_TRUE(fs::exists(sidecar.calls[0].wav_path));
  // Drops the only holder, whose destructor unlinks the file; until then the result alone keeps it
  // on disk.
  tail->window_file.reset();
  EXPECT_FALSE(fs::exists(sidecar.calls[0].wav_path));
}

TEST_F(StreamingWindowTest, TailFailureIsTheWindowsError) {
  std::vector<float> samples;
  append_speech(samples, 400'000);
  ScriptedSidecar sidecar([](const WindowCall&) {
    return Result<Response, SidecarError>(err(SidecarError::io("EOF")));
  });
  auto tail = transcribe_tail(sidecar, samples, "de", cut_at(320'000));
  ASSERT_FALSE(tail.ok());
  // Each layer adds its prefix: the sidecar error reads "io: EOF", and the window error puts
  // "transcribe: " before it. The tail adds none of its own.
  EXPECT_EQ(tail.error().text(), "transcribe: io: EOF");
}

}  // namespace
}  // namespace talvero::engine
