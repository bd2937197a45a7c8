// The runtime loop on fakes: its state machine for press, release and correction, the streaming
// watcher's result, the generation rule of finish_generation, and dictation_language.
#include "talvero/engine/runtime/runtime_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "learning/learning_test_env.h"
#include "runtime_test_support.h"
#include "talvero/engine/runtime/model_ready.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using ::testing::ElementsAre;
using testing::FakeRuntimeHost;
using testing::FakeSidecar;
using ::testing::IsEmpty;
using testing::TestEngine;
using testing::ThreadStarter;

// Builds the payload a runtime:state event should have. Without a message the key is still there
// with null, because a missing key would not compare equal.
Json state_event(std::string_view state, std::optional<std::string> message = std::nullopt) {
  return Json{{"state", state}, {"message", message ? Json(*message) : Json(nullptr)}};
}

// Drives a real RuntimeLoop by hand, one event at a time on the test's thread, with a fake host,
// recorder and sidecar around it. Only the watcher runs beside it. Tests set the watcher's fields
// first, then build(), then send events and read back states, cues and jobs.
class RuntimeLoopTest : public ::testing::Test {
 protected:
  RuntimeLoopTest() {
    // The watcher has to run for real, since a release waits for its result.
    threads_.run = {"talvero-waechter"};
    // The scripted watcher: it notes its language, runs until told to stop, then lets the fake
    // clock move on and ends with a result or an exception. It reads the fixture's fields through
    // this when it ends, so they must be set before the release.
    parts_.watch_streaming = [this](Recorder&, SidecarRequests&, std::string language,
                                    const std::atomic<bool>& run) {
      {
        std::lock_guard lock(mu_);
        // Noted before the loop below, so that the language is recorded even when the release
        // comes before this thread has got going. The lock is let go again before the wait.
        watcher_languages_.push_back(language);
      }
      while (run.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Makes the watcher's ending cost time on the fake clock without any real waiting.
      host_->fake_clock().advance(watcher_ending_);
      if (watcher_panics_) throw std::runtime_error("watcher broke");
      return watcher_result_;
    };
  }

  // Can be called again within a test: engine, context and loop are replaced by new ones with a
  // fresh state and generation. The host is reused as it is, so a test that counts events for each
  // case puts a new one into host_ first.
  void build(bool streaming_enabled = false) {
    engine_.emplace(testing::make_test_engine(host_, sidecar_, parts_, streaming_enabled));
    loop_.emplace(engine_->context);
  }
  // The reference belongs to the engine of the last build(); fetch it again after another one.
  RuntimeContext& context() { return *engine_->context; }
  testing::FakeRecorder& recorder() { return *engine_->recorder; }

  // Handles one event and returns what it wrote to standard error.
  std::string handle(HotkeyEvent event) {
    ::testing::internal::CaptureStderr();
    loop_->handle(event);
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<Json> state_events() {
    std::vector<Json> out;
    for (auto& [name, payload] : host_->sent()) {
      if (name == "runtime:state") out.push_back(payload);
    }
    return out;
  }
  // Does not wait. A release sends its job before handle() returns, so an empty channel right
  // afterwards means that no job was made. A closed channel gives std::nullopt too.
  std::optional<TranscriptionJob> next_job() {
    auto r = engine_->jobs.try_recv();
    return r.status == RecvStatus::kValue ? std::move(r.value) : std::nullopt;
  }
  // Presses the key and then fills the recorder as if that much had been spoken. The samples come
  // after the press, which must succeed without a word on standard error.
  void record(std::size_t samples) {
    ASSERT_EQ(handle(HotkeyEvent::kPress), "");
    recorder().samples.assign(samples, 0.1f);
  }

  testing::DataRoot data_;
  ThreadStarter threads_;
  std::shared_ptr<FakeRuntimeHost> host_ = std::make_shared<FakeRuntimeHost>(threads_);
  std::shared_ptr<FakeSidecar> sidecar_ = std::make_shared<FakeSidecar>();
  DictationParts parts_;
  std::mutex mu_;
  std::vector<std::string> watcher_languages_;
  StreamingResult watcher_result_;
  bool watcher_panics_ = false;
  std::chrono::milliseconds watcher_ending_{0};  // how long the watcher takes to end
  std::optional<TestEngine> engine_;
  // Declared last and so destroyed first: its destructor tells a running watcher to stop while the
  // fields that the watcher uses are still there.
  std::optional<RuntimeLoop> loop_;
};

TEST_F(RuntimeLoopTest, APressStartsARecordingOnlyWhenTheModelIsReadyAndNoneRuns) {
  // One press in one situation: the first fields set the scene, the rest say what must be found
  // afterwards. A failed start has to lead back to the state before the press, with the message
  // attached.
  struct Case {
    std::string name;
    RuntimeState before;
    bool model_ready;
    std::optional<AudioError> start_error;
    RuntimeState after;
    std::vector<Json> events;
    std::vector<Cue> cues;
    std::string log;
  };
  const std::string mic_failed = "Mikrofon konnte nicht gestartet werden.";
  const Json loading_event = state_event("loading", "Talvero macht sich bereit.");
  const std::vector<Case> cases = {
      {"idle",
       RuntimeState::kIdle,
       true,
       std::nullopt,
       RuntimeState::kRecording,
       {state_event("recording")},
       {Cue::kStart},
       ""},
      {"while transcribing",
       RuntimeState::kTranscribing,
       true,
       std::nullopt,
       RuntimeState::kRecording,
       {state_event("recording")},
       {Cue::kStart},
       ""},
      {"while recording",
       RuntimeState::kRecording,
       true,
       std::nullopt,
       RuntimeState::kRecording,
       {},
       {},
       "[runtime] press ignored — recorder already active\n"},
      {"model loading",
       RuntimeState::kIdle,
       false,
       std::nullopt,
       RuntimeState::kIdle,
       {loading_event},
       {},
       "[runtime] press ignored — model still loading\n"},
      {"model loading while transcribing",
       RuntimeState::kTranscribing,
       false,
       std::nullopt,
       RuntimeState::kTranscribing,
       {loading_event},
       {},
       "[runtime] press ignored — model still loading\n"},
      {"recorder fails",
       RuntimeState::kIdle,
       true,
       AudioError::no_default_input(),
       RuntimeState::kIdle,
       {state_event("idle", mic_failed)},
       {},
       "[runtime] audio start failed: no default input device\n"},
      {"recorder fails while transcribing",
       RuntimeState::kTranscribing,
       true,
       AudioError::no_default_input(),
       RuntimeState::kTranscribing,
       {state_event("transcribing", mic_failed)},
       {},
       "[runtime] audio start failed: no default input device\n"},
  };
  data_.write_profile("{}");
  // The label has to come out again in the recorder's call, which shows that the press reads the
  // settings file.
  testutil::write_file(store::settings_path(), R"({"mic_label": "USB Mic"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so that its events, cues and sync count start at nothing.
    host_ = std::make_shared<FakeRuntimeHost>(threads_);
    build();
    context().state->set(c.before);
    *context().model_ready = c.model_ready;
    recorder().start_error = c.start_error;

    EXPECT_EQ(handle(HotkeyEvent::kPress), c.log);
    EXPECT_EQ(context().state->get(), c.after);
    EXPECT_EQ(state_events(), c.events);
    EXPECT_EQ(host_->cues(), c.cues);
    // The recorder is left alone when a recording already runs or the model is not ready. In the
    // other cases it is asked once, even if it then fails.
    const bool asked = c.before != RuntimeState::kRecording && c.model_ready;
    EXPECT_EQ(recorder().calls(),
              asked ? std::vector<std::string>{"start USB Mic"} : std::vector<std::string>{});
    // A refused press changes no state: the overlay's visibility is left alone.
    EXPECT_EQ(host_->overlay_syncs.load(), c.events.empty() || !c.model_ready ? 0 : 1);
    if (!c.events.empty() && c.model_ready) {
      // Follows the state after the press: a start that fails from idle leaves the engine free,
      // but one that fails while an older job is transcribing leaves it busy.
      EXPECT_EQ(host_->flags().dictation_busy.load(), c.after != RuntimeState::kIdle);
    }
    EXPECT_FALSE(next_job());
  }
}

// A press before the model is ready is told what the start is doing: the loading text of the
// time since the watch began (the main window's own words for the first minute), or the start's
// error once the watch gave up.
TEST_F(RuntimeLoopTest, APressBeforeTheModelIsReadySaysWhy) {
  struct Case {
    std::string name;
    std::chrono::seconds waited;
    std::optional<std::string> start_error;
    Json event;
  };
  // At 59 s the watch's loading text is still empty, so the loop's own words are expected; at 60 s
  // the first real text takes over. In the last case 200 s would give the long text, but the
  // recorded error goes first.
  const std::vector<Case> cases = {
      {"at once", 0s, std::nullopt, state_event("loading", "Talvero macht sich bereit.")},
      {"after 59 s", 59s, std::nullopt, state_event("loading", "Talvero macht sich bereit.")},
      {"after a minute", 60s, std::nullopt,
       state_event("loading", "Das dauert manchmal ein bis zwei Minuten.")},
      {"after three minutes", 180s, std::nullopt,
       state_event("loading",
                   "Das dauert heute ungewöhnlich lange. Falls es nicht weitergeht, hilft ein "
                   "Neustart von Talvero.")},
      {"once the watch gave up", 200s, std::string(kModelNotStarting),
       state_event("error", std::string(kModelNotStarting))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<FakeRuntimeHost>(threads_);
    build();
    // Lives for one round of the loop only, which is why the context's pointer to it is set back
    // to nullptr at the end of the round.
    RuntimeStartStatusSlot status;
    if (c.start_error) status.set_error(*c.start_error);
    context().start_status = &status;
    // Read from the new host's clock before it moves on, so the time waited is exactly the case's
    // value.
    context().loading_since = host_->clock().mono_now();
    *context().model_ready = false;
    host_->fake_clock().advance(c.waited);

    // The same line in all cases, also after the watch gave up: only the event to the windows
    // tells loading and error apart.
    EXPECT_EQ(handle(HotkeyEvent::kPress), "[runtime] press ignored — model still loading\n");
    EXPECT_EQ(state_events(), std::vector<Json>{c.event});
    EXPECT_EQ(context().state->get(), RuntimeState::kIdle);
    EXPECT_TRUE(recorder().calls().empty());
    EXPECT_TRUE(host_->cues().empty());
    context().start_status = nullptr;
  }
}

TEST_F(RuntimeLoopTest, AReleaseHandsOverARecordingOfAQuarterSecondOrMore) {
  build();
  context().press_target->set(4242);
  // 4000 / 16000 = 0.25 s, the shortest recording that is still handed over.
  record(4000);
  EXPECT_EQ(handle(HotkeyEvent::kRelease), "");
  EXPECT_EQ(context().state->get(), RuntimeState::kTranscribing);
  EXPECT_EQ(state_events(),
            (std::vector<Json>{state_event("recording"), state_event("transcribing")}));
  EXPECT_EQ(host_->cues(), (std::vector<Cue>{Cue::kStart, Cue::kStop}));
  // No settings were written, hence no microphone label. The stop has to come before the take.
  EXPECT_THAT(recorder().calls(), ElementsAre("start (none)", "stop", "take"));
  EXPECT_TRUE(host_->flags().dictation_busy.load());
  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->target, 4242);
  EXPECT_EQ(job->samples.size(), 4000u);
  EXPECT_FALSE(job->streaming);
  EXPECT_EQ(job->generation, 1u);
  EXPECT_EQ(job->released_at, host_->clock().mono_now());
  EXPECT_EQ(context().generation->load(), 1u);
  // The target is copied, not cleared.
  EXPECT_EQ(context().press_target->get(), 4242);
}

TEST_F(RuntimeLoopTest, ARecordingUnderAQuarterSecondEndsAsTooShortButCountsAGeneration) {
  build();
  // One sample fewer than a quarter second: 3999 / 16000 is just under 0.25 s.
  record(3999);
  EXPECT_EQ(handle(HotkeyEvent::kRelease), "");
  EXPECT_EQ(context().state->get(), RuntimeState::kIdle);
  // The length is known only after the recorder has stopped, so the windows hear "transcribing"
  // first and "idle" after it. The stop cue sounds for the same reason.
  EXPECT_EQ(state_events(),
            (std::vector<Json>{state_event("recording"), state_event("transcribing"),
                               state_event("idle", "Aufnahme war zu kurz.")}));
  EXPECT_EQ(host_->cues(), (std::vector<Cue>{Cue::kStart, Cue::kStop}));
  EXPECT_FALSE(host_->flags().dictation_busy.load());
  EXPECT_FALSE(next_job());
  EXPECT_EQ(context().generation->load(), 1u);
}

TEST_F(RuntimeLoopTest, AReleaseOrACorrectionWithoutARecordingChangesNothing) {
  // All four pairs of state and event. Each must return before it touches the recorder, the host
  // or the generation.
  for (RuntimeState state : {RuntimeState::kIdle, RuntimeState::kTranscribing}) {
    for (HotkeyEvent event : {HotkeyEvent::kRelease, HotkeyEvent::kCorrection}) {
      host_ = std::make_shared<FakeRuntimeHost>(threads_);
      build();
      context().state->set(state);
      EXPECT_EQ(handle(event), "");
      EXPECT_EQ(context().state->get(), state);
      EXPECT_THAT(host_->sent(), IsEmpty());
      EXPECT_THAT(recorder().calls(), IsEmpty());
      EXPECT_FALSE(next_job());
      EXPECT_EQ(context().generation->load(), 0u);
    }
  }
}

TEST_F(RuntimeLoopTest, ACorrectionDuringARecordingDropsItWithoutJobOrCue) {
  threads_.run = {"talvero-waechter"};
  // Streaming is on so that a watcher is running when the correction comes.
  build(/*streaming_enabled=*/true);
  record(8000);
  EXPECT_EQ(handle(HotkeyEvent::kCorrection), "[runtime] recording cancelled (correction)\n");
  EXPECT_EQ(context().state->get(), RuntimeState::kIdle);
  EXPECT_EQ(state_events(), (std::vector<Json>{state_event("recording"), state_event("idle")}));
  EXPECT_EQ(host_->cues(), std::vector<Cue>{Cue::kStart});
  // The samples are taken although no one uses them: that is how the recorder gets emptied, as the
  // next check shows.
  EXPECT_THAT(recorder().calls(), ElementsAre("start (none)", "stop", "take"));
  EXPECT_TRUE(recorder().samples.empty());
  // The watcher was told to stop, not waited for.
  EXPECT_TRUE(threads_.ended("talvero-waechter"));
  EXPECT_FALSE(next_job());
  // A correction uses up no generation, unlike a recording that was too short.
  EXPECT_EQ(context().generation->load(), 0u);
}

TEST_F(RuntimeLoopTest, WithTheJobChannelClosedAReleaseEndsTheDictationAtOnce) {
  build();
  // The recording is long enough to be sent. Moving the receiving end into the short scope below
  // then destroys it, which closes the channel, and the release finds no one to send to.
  record(16000);
  { auto closed = std::move(engine_->jobs); }
  EXPECT_EQ(handle(HotkeyEvent::kRelease), "[runtime] transcription queue unavailable\n");
  EXPECT_EQ(context().state->get(), RuntimeState::kIdle);
  EXPECT_EQ(state_events().back(),
            state_event("idle", "Spracherkennung konnte nicht gestartet werden."));
}

TEST_F(RuntimeLoopTest, AJobThatIsNoLongerTheNewestLeavesTheNewerDictationAlone) {
  build();
  RuntimeContext& ctx = context();
  // Plays the end of a transcription job: calls finish_generation with that job's number and
  // returns what it wrote to standard error.
  auto finish = [&](std::uint64_t generation) {
    ::testing::internal::CaptureStderr();
    finish_generation(*ctx.host, *ctx.state, *ctx.generation, generation, "fertig");
    return ::testing::internal::GetCapturedStderr();
  };

  // A press while the first job runs starts a new recording, which the job leaves running.
  record(16000);
  handle(HotkeyEvent::kRelease);
  record(16000);
  // Number 1 is still the latest here, because a press does not count. The state alone, Recording
  // instead of Transcribing, keeps the job from ending the new dictation.
  EXPECT_EQ(finish(1),
            "[runtime] transcription completion kept in background generation=1 latest=1 "
            "state=Recording\n");
  EXPECT_EQ(ctx.state->get(), RuntimeState::kRecording);

  // Its release makes generation 2: the first job's end no longer counts, the second's does.
  handle(HotkeyEvent::kRelease);
  // Compared again after the outdated finish, which must not send the windows another state.
  const std::size_t before = state_events().size();
  EXPECT_EQ(finish(1),
            "[runtime] transcription completion kept in background generation=1 latest=2 "
            "state=Transcribing\n");
  EXPECT_EQ(ctx.state->get(), RuntimeState::kTranscribing);
  EXPECT_EQ(state_events().size(), before);
  // Both conditions hold now: 2 is the latest number and the state is Transcribing. So the
  // dictation ends and its message goes out.
  EXPECT_EQ(finish(2), "");
  EXPECT_EQ(ctx.state->get(), RuntimeState::kIdle);
  EXPECT_EQ(state_events().back(), state_event("idle", "fertig"));
  EXPECT_FALSE(host_->flags().dictation_busy.load());
}

TEST_F(RuntimeLoopTest, TheWatchersResultGoesIntoTheJobOnlyWhenItIsUsable) {
  struct Case {
    std::string name;
    StreamingResult result;
    bool panics;
    bool kept;
  };
  // Every case but the third has a cut point, so "failed" and "panicked" show that the flag or the
  // exception is enough to drop a result that would otherwise count.
  const std::vector<Case> cases = {
      {"a cut point", {"hallo welt", {16000}, 16000, false}, false, true},
      {"failed", {"hallo", {16000}, 16000, true}, false, false},
      {"no cut point", {"", {}, 8000, false}, false, false},
      {"panicked", {"hallo", {16000}, 16000, false}, true, false},
  };
  // The spaces and the line break around the language must be gone by the time the watcher gets
  // it.
  testutil::write_file(store::settings_path(), R"({"language": "  de \n"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watcher_result_ = c.result;
    watcher_panics_ = c.panics;
    build(/*streaming_enabled=*/true);
    record(32000);
    // Returns only after the watcher has ended, so the next round can change the watcher's fields
    // without disturbing it.
    handle(HotkeyEvent::kRelease);
    auto job = next_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->streaming.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(job->streaming->text, "hallo welt");
    }
  }
  std::lock_guard lock(mu_);
  // One entry for each case: the watcher was started every time, also where its result was dropped
  // later.
  EXPECT_EQ(watcher_languages_, std::vector<std::string>(cases.size(), "de"));
}

// The timing line's total starts at the release, not after the wait for the watcher's end.
TEST_F(RuntimeLoopTest, TheJobCountsFromTheReleaseBeforeTheWatcherEnded) {
  watcher_result_ = {"hallo welt", {16000}, 16000, false};
  watcher_ending_ = std::chrono::milliseconds(400);
  build(/*streaming_enabled=*/true);
  record(32000);
  // The clock's value just before the release, since the watcher moves the clock on while the
  // release is being handled.
  const MonoTime released = host_->clock().mono_now();
  handle(HotkeyEvent::kRelease);
  auto job = next_job();
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->streaming);
  EXPECT_EQ(job->released_at, released);
  // Proves that the 400 ms did pass during the release; without that, the check above would hold
  // wherever the time was taken.
  EXPECT_EQ(host_->clock().mono_now() - released, std::chrono::milliseconds(400));
}

TEST_F(RuntimeLoopTest, WithoutStreamingOrAWatcherThreadTheRecordingGoesOnPlainly) {
  build(/*streaming_enabled=*/false);
  record(16000);
  handle(HotkeyEvent::kRelease);
  EXPECT_THAT(threads_.names(), IsEmpty());
  ASSERT_TRUE(next_job());

  // Makes starting the watcher's thread fail with this text. The press must still leave a running
  // recording.
  threads_.fail = {{"talvero-waechter", "Resource temporarily unavailable"}};
  build(/*streaming_enabled=*/true);
  record(16000);
  EXPECT_EQ(context().state->get(), RuntimeState::kRecording);
  // Were an unstarted watcher kept, the release would wait here for a result that never comes.
  EXPECT_EQ(handle(HotkeyEvent::kRelease), "");
  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->streaming);
  // The name is listed although the thread failed to start, so the attempt itself was made.
  EXPECT_THAT(threads_.names(), ElementsAre("talvero-waechter"));
}

TEST_F(RuntimeLoopTest, TheLoopEndsWhenItsChannelClosesOrItIsStopped) {
  build();
  {
    auto [sender, receiver] = make_channel<HotkeyEvent>();
    // Sent before the sender goes away: what is already in the channel is still handled, and the
    // loop ends after that.
    sender.send(HotkeyEvent::kPress);
    { auto gone = std::move(sender); }
    ::testing::internal::CaptureStderr();
    runtime_event_loop(std::move(receiver), engine_->context);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(context().state->get(), RuntimeState::kRecording);
  }
  {
    auto [sender, receiver] = make_channel<HotkeyEvent>();
    std::stop_source stop;
    // Requested before the loop starts, so the release sent next wakes it only to make it leave.
    // Handled, that release would have moved the state on from the recording begun in the block
    // above.
    stop.request_stop();
    sender.send(HotkeyEvent::kRelease);
    runtime_event_loop(std::move(receiver), engine_->context, stop.get_token());
    // The waking event was not handled: the recording still runs.
    EXPECT_EQ(context().state->get(), RuntimeState::kRecording);
  }
}

TEST(DictationLanguage, IsTheTrimmedSettingOrAuto) {
  EXPECT_EQ(dictation_language(std::nullopt), "Auto");
  EXPECT_EQ(dictation_language(""), "Auto");
  EXPECT_EQ(dictation_language(" \t\n"), "Auto");
  // The no-break space counts as white space too and is trimmed like the plain one at the end.
  EXPECT_EQ(dictation_language("\u00a0de "), "de");
  EXPECT_EQ(dictation_language("en-US"), "en-US");
}

}  // namespace
}  // namespace talvero::engine
