// The transcription job on fakes: both ways to the text, the messages for no text and failed
// pastes, the history line and the event, the learned replacements, and the worker.
#include "talvero/engine/runtime/transcription_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "learning/learning_test_env.h"
#include "runtime_test_support.h"
#include "talvero/store/paths.h"

namespace talvero::engine {
namespace {

using testing::answer;
using testing::FakeRuntimeHost;
using testing::FakeSidecar;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestEngine;
using testing::ThreadStarter;

// What one call of the fake paste received, copied because the text and the windows arrive as
// views.
struct PasteCall {
  std::string text;
  std::optional<Hwnd> target;
  std::vector<Hwnd> own_windows;
  std::string history_before;  // the history file when the attempts begin
};

// Runs jobs on the test's own thread against a hand-built context. The fake paste and the fake
// tail record their calls, move the fake clock by fixed steps and return paste_report_ and tail_,
// which a test may change at any time before a run.
class TranscriptionJobTest : public ::testing::Test {
 protected:
  TranscriptionJobTest() {
    // Captures the fixture, so the copy of parts_ inside the context still sees a later change of
    // paste_report_.
    parts_.paste = [this](std::string_view text, std::optional<Hwnd> target,
                          std::span<const Hwnd> own, std::function<void()> before_attempts) {
      // As the road: it asks once it has found its target, before it starts fernhand.
      if (before_attempts) before_attempts();
      // The history is read after the callback has returned, so history_before shows whether the
      // wait for the line worked.
      pastes_.push_back({std::string(text), target, {own.begin(), own.end()}, history()});
      // In a whole recording nothing else moves the clock, so these 35 ms are the total in the
      // timing line.
      host_->fake_clock().advance(std::chrono::milliseconds(35));
      return paste_report_;
    };
    parts_.transcribe_tail = [this](SidecarRequests&, std::span<const float> samples,
                                    const std::string& language, const StreamingResult& result) {
      tail_calls_.push_back({samples.size(), language, result.text});
      // Appears as wartezeit and as the model time of a streamed job, since that way measures with
      // the host's clock.
      host_->fake_clock().advance(std::chrono::milliseconds(250));
      return tail_;
    };
    // Must follow the two assignments above, because the context takes parts_ by value.
    engine_.emplace(testing::make_test_engine(host_, sidecar_, parts_));
    context().state->set(RuntimeState::kTranscribing);
    // The same generation as in job(), so that a job counts as the newest and may set the state to
    // idle.
    context().generation->store(1);
    // Only the vocabulary is expected in requests; the user and the language bias must not turn up
    // in the sidecar's profile.
    data_.write_profile(R"({"version": 1, "user": "Ada", "language_bias": "de",)"
                        R"( "vocabulary": ["Talvero", "Fernhand"]})");
    // The blanks check that the language is trimmed: requests are expected to carry "de".
    testutil::write_file(store::settings_path(), R"({"language": " de "})");
  }

  RuntimeContext& context() { return *engine_->context; }

  // The default of 32000 samples is 2 s of sound at 16000 a second. The durations expected for
  // whole recordings come from the scripted answer, not from this count.
  TranscriptionJob job(std::size_t samples = 32000) {
    TranscriptionJob j;
    j.target = 4242;
    j.samples.assign(samples, 0.25f);
    // The clock's present time, so the total in the timing line starts at zero for each job.
    j.released_at = host_->clock().mono_now();
    j.generation = 1;
    return j;
  }
  // Runs the job and returns what it wrote to standard error.
  std::string run(TranscriptionJob j) {
    ::testing::internal::CaptureStderr();
    run_transcription_job(context(), std::move(j));
    return ::testing::internal::GetCapturedStderr();
  }
  // Without a value the answer has no text field at all, which is a different case from an empty
  // string.
  static Response text_answer(std::optional<std::string> text) {
    Response r = answer();
    r.text = std::move(text);
    return r;
  }
  // In the order they were sent, so back() is the latest even when a test runs several jobs.
  std::vector<Json> payloads(std::string_view event) {
    std::vector<Json> out;
    for (auto& [name, payload] : host_->sent()) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  std::string history() { return testutil::read_file(store::transcripts_path()); }
  // The session log's lines without their time.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(data_.log());
    // Drops 21 characters: a UTC time of 20, such as 2025-03-04T05:06:07Z, and the blank after it.
    // A shorter line would make substr throw.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(21));
    return lines;
  }
  // The message key is present in both cases, as null when there is nothing to tell.
  Json idle(std::optional<std::string> message) {
    return Json{{"state", "idle"}, {"message", message ? Json(*message) : Json(nullptr)}};
  }

  testing::DataRoot data_;
  // Declared before host_, whose initializer passes it on as a reference that the host keeps.
  ThreadStarter threads_;
  std::shared_ptr<FakeRuntimeHost> host_ = std::make_shared<FakeRuntimeHost>(threads_);
  std::shared_ptr<FakeSidecar> sidecar_ = std::make_shared<FakeSidecar>();
  DictationParts parts_;
  // Success by default. Window 777 differs from the job's target 4242, so a test can tell which of
  // the two is reported.
  PasteReport paste_report_{true, "eingefuegt in kate (10 Zeichen, ctrl+v)", 777, 12};
  std::vector<PasteCall> pastes_;
  struct TailCall {
    std::size_t samples;
    std::string language;
    std::string text;
  };
  std::vector<TailCall> tail_calls_;
  // Four words before finish_text, and a last window of 8000 samples, which is logged as 0.5 s.
  Result<TailText, WindowError> tail_ = TailText{"hallo welt wie geht", 8000};
  // Optional because the context can be built only once the constructor has filled parts_.
  // Declared last, it is destroyed first, before the members its callbacks use.
  std::optional<TestEngine> engine_;
};

TEST_F(TranscriptionJobTest, AWholeRecordingIsTranscribedStoredPastedAndReported) {
  Response reply = text_answer("hallo welt");
  reply.language = "de";
  // Chosen to show the rounding: the history and the entry get 1.24, the event's own duration
  // stays 1.236.
  reply.duration_s = 1.236;
  reply.latency_ms = 420.4;
  sidecar_->reply = reply;

  const std::string log = run(job());

  ASSERT_EQ(sidecar_->calls.size(), 1u);
  const testing::SidecarCall& call = sidecar_->calls[0];
  EXPECT_EQ(call.cmd, "transcribe");
  EXPECT_EQ(call.language, "de");
  EXPECT_EQ(call.profile, (SidecarProfile{"", {"Talvero", "Fernhand"}}));
  // Noted by the fake during the request; the check two lines further on looks after the job.
  // Together they show that the file lasts for the request and no longer than the job.
  EXPECT_TRUE(call.wav_existed);
  EXPECT_THAT(std::filesystem::path(call.wav_path).filename().string(), StartsWith("talvero-rec-"));
  EXPECT_EQ(std::filesystem::path(call.wav_path).extension(), ".wav");
  EXPECT_FALSE(std::filesystem::exists(call.wav_path));

  // The keys are in alphabetical order, and the time is the fake clock's start, 1741064767 s,
  // which the paste has not yet moved.
  EXPECT_EQ(history(),
            R"({"duration_s":1.24,"lang":"de","text":"hallo welt","ts":"2025-03-04T05:06:07Z"})"
            "\n");
  EXPECT_EQ(context().corrections->read_last_text(), "hallo welt");
  ASSERT_EQ(pastes_.size(), 1u);
  EXPECT_EQ(pastes_[0].text, "hallo welt");
  EXPECT_EQ(pastes_[0].target, 4242);
  EXPECT_EQ(pastes_[0].own_windows, (std::vector<Hwnd>{100, 101}));
  EXPECT_EQ(pastes_[0].history_before, history());  // in the file before fernhand starts
  // The 12 comes from the report and the 35 from the fake's clock step, so the two times can't be
  // mixed up unnoticed. The model time 420.4 is printed without its fraction.
  EXPECT_EQ(log,
            "[runtime] timing audio=1.24s model=420ms paste_ms=12 total=35ms chars=10 paste=ok\n");

  auto transcripts = payloads("runtime:transcript");
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_EQ(to_compact_json(transcripts[0]),
            R"({"text":"hallo welt","language":"de","duration_s":1.236,"target_hwnd":777,)"
            R"j("paste_ok":true,"paste_detail":"eingefuegt in kate (10 Zeichen, ctrl+v)",)j"
            R"("entry":{"ts":"2025-03-04T05:06:07Z","text":"hallo welt","lang":"de",)"
            R"("duration_s":1.24}})");
  // Compares the whole list, so a second state event would fail the test as well.
  EXPECT_EQ(payloads("runtime:state"), std::vector<Json>{idle(std::nullopt)});
  EXPECT_EQ(context().state->get(), RuntimeState::kIdle);
}

TEST_F(TranscriptionJobTest, WithoutTextTheReasonChoosesTheMessageAndNothingIsStored) {
  const std::string no_speech = "Keine Sprache erkannt.";
  const std::string discarded =
      "Aufnahme wurde verworfen, weil kein verlässlicher Text erkannt wurde.";
  const std::string no_usable = "Keine verwertbare Sprache erkannt.";
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> skipped;
    std::string logged_reason;
    std::string message;
  };
  // The reasons vary in case because the match ignores it. The one with both "hallucination" and
  // "silence" fixes which is tried first, and the empty one shows that it is not replaced by
  // "empty transcript".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "empty transcript", no_speech},
      {"", "Silence detected", "Silence detected", no_speech},
      {std::nullopt, "vad: Has_Speech=FALSE", "vad: Has_Speech=FALSE", no_speech},
      {std::nullopt, "EMPTY TRANSCRIPT", "EMPTY TRANSCRIPT", no_speech},
      {std::nullopt, "HallucinaTion filter", "HallucinaTion filter", discarded},
      {std::nullopt, "hallucination after silence", "hallucination after silence", no_speech},
      {std::nullopt, "", "", no_usable},
      {std::nullopt, "too quiet", "too quiet", no_usable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged_reason);
    Response reply = text_answer(c.text);
    reply.skipped = c.skipped;
    reply.duration_s = 2.04;
    sidecar_->reply = reply;
    // The previous case left the state idle, so each one starts again from transcribing.
    context().state->set(RuntimeState::kTranscribing);
    // A recording without text is no failure, so it goes to the session log and not to standard
    // error.
    EXPECT_EQ(run(job()), "");
    EXPECT_EQ(log_lines().back(),
              "[transcribe] no text produced — reason: " + c.logged_reason + " (recording 2.0s)");
    EXPECT_EQ(payloads("runtime:state").back(), idle(c.message));
    // Asks the function directly too, so a wrong message can be told apart from a wrong reason
    // handed to it.
    EXPECT_EQ(no_text_message(c.logged_reason), c.message);
  }
  EXPECT_THAT(pastes_, IsEmpty());
  EXPECT_THAT(payloads("runtime:transcript"), IsEmpty());
  // The file must not even be created, so no append was tried.
  EXPECT_FALSE(std::filesystem::exists(store::transcripts_path()));
  EXPECT_FALSE(context().corrections->read_last_text());
}

TEST_F(TranscriptionJobTest, AFailedRecognitionEndsWithOneMessageAndLeavesNoFile) {
  const std::string failed = "Spracherkennung konnte die Aufnahme nicht verarbeiten.";
  Response crashed = answer(false);
  crashed.error = "model crashed";
  struct Case {
    Result<Response, SidecarError> reply;
    std::string error;
  };
  // Covers the failed exchange and the answer with "ok" false, the latter with and without an
  // error text; without one the message says "unknown".
  const std::vector<Case> cases = {
      {err(SidecarError::timed_out(std::chrono::seconds(90))),
       "transcribe: sidecar response timed out after 90s"},
      {crashed, "transcribe: sidecar reported error: model crashed"},
      {answer(false), "transcribe: sidecar reported error: unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    sidecar_->reply = c.reply;
    context().state->set(RuntimeState::kTranscribing);
    EXPECT_EQ(run(job()), "[runtime] transcribe failed: " + c.error + "\n");
    EXPECT_EQ(log_lines().back(), "[transcribe] failed: " + c.error);
    EXPECT_EQ(payloads("runtime:state").back(), idle(failed));
    // The fake collects its calls over all cases, so the last one belongs to this case.
    EXPECT_FALSE(std::filesystem::exists(sidecar_->calls.back().wav_path));
  }
  EXPECT_THAT(pastes_, IsEmpty());
  EXPECT_THAT(payloads("runtime:transcript"), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(store::transcripts_path()));
}

TEST_F(TranscriptionJobTest, ARecordingThatCannotBeWrittenToATemporaryFileIsNotSent) {
  // Points the temporary directory at a path that doesn't exist, so creating the file fails before
  // anything is recorded to it.
  testutil::ScopedEnv tmpdir("TMPDIR", (data_.profile().parent_path() / "missing").string());
  EXPECT_THAT(run(job()), StartsWith("[runtime] transcribe failed: tempfile: "));
  EXPECT_THAT(sidecar_->calls, IsEmpty());
  EXPECT_EQ(payloads("runtime:state").back(),
            idle("Spracherkennung konnte die Aufnahme nicht verarbeiten."));
}

TEST_F(TranscriptionJobTest, AFailedPasteKeepsTheTextAndTellsWhy) {
  struct Case {
    std::string detail;
    std::string message;
  };
  // The first detail has to match the constant in the job exactly; the second stands for the other
  // failures, which share one message.
  const std::vector<Case> cases = {
      {"no candidate target window", "Text erkannt, aber kein Zielfenster zum Einfügen gefunden."},
      {"4242: exit=1 paste: error: window gone", "Text erkannt, aber Einfügen ist fehlgeschlagen."},
  };
  sidecar_->reply = text_answer("hallo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    paste_report_ = PasteReport{false, c.detail, std::nullopt, 0};
    context().state->set(RuntimeState::kTranscribing);
    EXPECT_THAT(run(job()), HasSubstr(" paste=fail\n"));
    auto event = payloads("runtime:transcript").back();
    EXPECT_EQ(event["paste_ok"], false);
    EXPECT_EQ(event["target_hwnd"], nullptr);
    EXPECT_EQ(event["paste_detail"], c.detail);
    EXPECT_EQ(payloads("runtime:state").back(), idle(c.message));
  }
  // Both jobs failed to paste, yet the text stays available for corrections and in the history.
  EXPECT_EQ(context().corrections->read_last_text(), "hallo");
  EXPECT_THAT(history(), HasSubstr(R"("text":"hallo")"));
}

// The user learns that the text is not in the history, unless the paste failed too: then its
// message wins, since the text is then nowhere but on the clipboard.
TEST_F(TranscriptionJobTest, AHistoryThatCannotBeAppendedStillPastesAndTellsTheUser) {
  struct Case {
    PasteReport report;
    std::string message;
  };
  const Case cases[] = {
      {paste_report_, "Text eingefügt, aber nicht im Verlauf gespeichert."},
      {PasteReport{false, "4242: exit=1 paste: error: window gone", std::nullopt, 0},
       "Text erkannt, aber Einfügen ist fehlgeschlagen."},
  };
  // A directory in the place of the history file makes the append fail, while the rest of the job
  // can go on.
  std::filesystem::create_directories(store::transcripts_path());
  sidecar_->reply = text_answer(" ");  // a blank is text
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    paste_report_ = c.report;
    // Emptied so that the size check below counts this case's paste alone.
    pastes_.clear();
    context().state->set(RuntimeState::kTranscribing);
    // The failure is logged while the paste waits for the line, so it stands before the timing
    // line.
    EXPECT_THAT(run(job()), StartsWith("[runtime] history append failed: io: "));
    ASSERT_EQ(pastes_.size(), 1u);
    EXPECT_EQ(pastes_[0].text, " ");
    // Not in the history, so a page must not show it as an entry.
    EXPECT_EQ(payloads("runtime:transcript").back()["entry"], nullptr);
    EXPECT_EQ(payloads("runtime:state").back(), idle(c.message));
  }
}

// A missing duration becomes the number 0.0, not null; null is kept for durations that are not
// finite.
TEST_F(TranscriptionJobTest, AnAnswerWithoutDurationStoresAndReportsZero) {
  sidecar_->reply = text_answer("kurz");
  run(job());
  EXPECT_THAT(history(), StartsWith(R"({"duration_s":0.0,"lang":"",)"));
  EXPECT_EQ(payloads("runtime:transcript")[0]["duration_s"], 0.0);
  EXPECT_EQ(payloads("runtime:transcript")[0]["language"], "");
}

TEST(HistoryDuration, RoundsHalfAwayFromZeroAndDropsWhatIsNotFinite) {
  EXPECT_EQ(history_duration(1.236), 1.24);
  // 0.125 and 12.5 are exact in binary, so this is a true half: 12.5 goes to 13, and -12.5 to -13.
  EXPECT_EQ(history_duration(0.125), 0.13);
  EXPECT_EQ(history_duration(-0.125), -0.13);
  EXPECT_EQ(history_duration(2.0), 2.0);
  EXPECT_EQ(history_duration(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(history_duration(std::nan("")), std::nullopt);
  EXPECT_EQ(history_duration(1e307), std::nullopt);  // too large once multiplied
  EXPECT_EQ(to_compact_json(transcript_history_line("a", "", std::nan(""), "t")),
            R"({"duration_s":null,"lang":"","text":"a","ts":"t"})");
}

TEST_F(TranscriptionJobTest, AStreamedRecordingSendsOnlyTheRestAndFinishText) {
  sidecar_->reply = text_answer("Hallo Welt, wie geht's?");
  TranscriptionJob j = job(40000);
  // Two boundaries give fenster=2. The windows reach sample 32000 of 40000, which leaves the 8000
  // samples that tail_ reports.
  j.streaming = StreamingResult{"hallo welt", {16000, 32000}, 32000, false};

  const std::string log = run(std::move(j));

  ASSERT_EQ(tail_calls_.size(), 1u);
  EXPECT_EQ(tail_calls_[0].samples, 40000u);
  EXPECT_EQ(tail_calls_[0].language, "de");
  EXPECT_EQ(tail_calls_[0].text, "hallo welt");
  // One call alone shows that the whole recording was not sent as well.
  ASSERT_EQ(sidecar_->calls.size(), 1u);
  EXPECT_EQ(sidecar_->calls[0].cmd, "finish_text");
  EXPECT_EQ(sidecar_->calls[0].text, "hallo welt wie geht");
  // 40000 samples divided by 16000, although the answer itself has no duration.
  EXPECT_EQ(sidecar_->calls[0].duration_s, 2.5);
  EXPECT_EQ(sidecar_->calls[0].profile, (SidecarProfile{"", {"Talvero", "Fernhand"}}));
  // Both word counts are 4: the marks in "Hallo Welt, wie geht's?" don't split words, only white
  // space does.
  EXPECT_THAT(log, HasSubstr("[runtime] streaming fenster=2 schluss=0.5s audio=2.5s "
                             "wartezeit=250ms worte_vorher=4 worte_gesamt=4\n"));
  EXPECT_THAT(log, HasSubstr("[runtime] timing audio=2.50s model=250ms "));
  EXPECT_THAT(history(),
              StartsWith(R"({"duration_s":2.5,"lang":"","text":"Hallo Welt, wie geht's?")"));
  auto event = payloads("runtime:transcript")[0];
  EXPECT_EQ(event["language"], "");
  EXPECT_EQ(event["duration_s"], 2.5);
}

TEST_F(TranscriptionJobTest, AStreamedRecordingWhoseLastWindowFailsIsNotTriedWhole) {
  tail_ = err(WindowError::transcribe("sidecar response timed out after 90s"));
  TranscriptionJob j = job(40000);
  j.streaming = StreamingResult{"hallo welt", {16000}, 16000, false};
  // The whole output is compared, so it also shows that the streaming line is not logged when the
  // tail fails.
  EXPECT_EQ(run(std::move(j)),
            "[runtime] transcribe failed: transcribe: sidecar response timed out after 90s\n");
  // Neither finish_text nor a transcription of the whole recording may follow.
  EXPECT_THAT(sidecar_->calls, IsEmpty());
  EXPECT_EQ(payloads("runtime:state").back(),
            idle("Spracherkennung konnte die Aufnahme nicht verarbeiten."));
}

TEST_F(TranscriptionJobTest, LearnedReplacementsApplyBeforeTheTextIsStoredAndPasted) {
  // The rule is in lower case and still replaces "Talvaro", while "talvaros" stays, since a rule
  // must match a whole word.
  context().corrections->replace_rules({{"talvaro", "Talvero"}});
  sidecar_->reply = text_answer("hallo Talvaro, talvaros");
  // The elapsed time is 0 because the fake clock stands still while the rules are applied.
  EXPECT_THAT(run(job()),
              StartsWith("[runtime] nachbearbeitung ersetzt=Talvaro→Talvero elapsed_us=0\n"));
  EXPECT_EQ(pastes_[0].text, "hallo Talvero, talvaros");
  EXPECT_EQ(context().corrections->read_last_text(), "hallo Talvero, talvaros");
  EXPECT_THAT(history(), HasSubstr(R"("text":"hallo Talvero, talvaros")"));

  // With nothing replaced, the log line is left out.
  sidecar_->reply = text_answer("nichts zu tun");
  EXPECT_THAT(run(job()), Not(HasSubstr("nachbearbeitung")));
}

TEST_F(TranscriptionJobTest, AJobThatIsNoLongerTheNewestStillPastesButKeepsItsMessage) {
  sidecar_->reply = text_answer("alt");
  paste_report_ = PasteReport{false, "no candidate target window", std::nullopt, 0};
  // Makes generation 2 the newest while the job still carries 1, as when another dictation began
  // in the meantime.
  context().generation->store(2);
  EXPECT_THAT(run(job()), HasSubstr("[runtime] transcription completion kept in background "
                                    "generation=1 latest=2 state=Transcribing\n"));
  EXPECT_EQ(pastes_.size(), 1u);
  EXPECT_EQ(payloads("runtime:transcript").size(), 1u);
  // The newer dictation owns the state, so the old job may not send idle, not even with its paste
  // error.
  EXPECT_THAT(payloads("runtime:state"), IsEmpty());
  EXPECT_EQ(context().state->get(), RuntimeState::kTranscribing);
}

TEST_F(TranscriptionJobTest, TheWorkerRunsTheJobsInOrderUntilItsChannelCloses) {
  Response reply = text_answer("eins");
  sidecar_->reply = reply;
  auto [sender, receiver] = make_channel<TranscriptionJob>();
  sender.send(job());
  TranscriptionJob second = job(16000);
  // A target of its own makes the order visible, as both jobs get the same text.
  second.target = 9;
  sender.send(std::move(second));
  { auto gone = std::move(sender); }
  ::testing::internal::CaptureStderr();
  // Runs on the test's thread and returns because the sender is already gone; both jobs were
  // queued before that and must still be done.
  transcription_worker(std::move(receiver), engine_->context);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(pastes_.size(), 2u);
  EXPECT_EQ(pastes_[0].target, 4242);
  EXPECT_EQ(pastes_[1].target, 9);
}

}  // namespace
}  // namespace talvero::engine
