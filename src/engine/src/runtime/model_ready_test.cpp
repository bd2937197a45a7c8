// The model-ready watch on a fake clock and a scripted sidecar: when it opens the engine, when
// it gives up, its loading texts, the start's decision it waits for, and the level events.
#include "talvero/engine/runtime/model_ready.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "learning/learning_test_env.h"
#include "runtime_test_support.h"

namespace talvero::engine {
namespace {

using ::testing::EndsWith;
using testing::FakeRuntimeHost;
using testing::FakeSidecar;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ready_answer;
using testing::ThreadStarter;

// The text expected from 180 s on, shared by the direct checks of loading_message and the check of
// the events the watch sends.
const std::string kLongWait =
    "Das dauert heute ungewöhnlich lange. Falls es nicht weitergeht, hilft ein Neustart von "
    "Talvero.";

// Runs the real watch against a fake host and a scripted sidecar, whose replies each test lays out
// beforehand. The order of the fields matters: host_ is built from threads_, and watch_ from
// sidecar_.
class ModelReadyTest : public ::testing::Test {
 protected:
  // Runs the watch of a start that went through; returns what it wrote to standard error.
  std::string run() {
    // The watch runs on this same thread and, after a ready answer, waits for the start's
    // decision. Without the commit made first, it would wait here forever.
    watch_->commit();
    ::testing::internal::CaptureStderr();
    wait_for_model_ready(*host_, *watch_, model_ready_, status_);
    return ::testing::internal::GetCapturedStderr();
  }
  // Appends to what is already scripted, so several calls in a row build one sequence: script(2,
  // not ready) and then script(1, ready) answer pings 1, 2 and 3.
  void script(int count, Result<Response, SidecarError> reply) {
    for (int i = 0; i < count; ++i) sidecar_->ping_script.push_back(reply);
  }
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (auto& [event, payload] : host_->sent()) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }
  // Opening has four signs that must agree: the flag handed to the watch, the host's own flag, the
  // status slot and the event. Asking for exactly one event also catches a second announcement.
  bool opened() {
    return model_ready_.load() && host_->flags().model_ready.load() && status_.read().ready &&
           events("runtime:ready").size() == 1;
  }
  std::string log() { return data_.log(); }

  testing::DataRoot data_;
  ThreadStarter threads_;
  std::shared_ptr<FakeRuntimeHost> host_ = std::make_shared<FakeRuntimeHost>(threads_);
  std::shared_ptr<FakeSidecar> sidecar_ = std::make_shared<FakeSidecar>();
  std::shared_ptr<ModelReadyWatch> watch_ = std::make_shared<ModelReadyWatch>(sidecar_);
  std::atomic<bool> model_ready_{false};
  RuntimeStartStatusSlot status_;
  // The 15 s appear only in the error's text; no test waits for them.
  const SidecarError timeout_ = SidecarError::timed_out(std::chrono::seconds(15));
};

TEST_F(ModelReadyTest, AReadyAnswerOpensTheEngineAfterTheAnswersThatWereNot) {
  // Left in the slot so that the check for std::nullopt below proves that opening clears an older
  // error.
  status_.set_error("an older start's error");
  script(2, ready_answer(false));
  script(1, ready_answer(true));
  EXPECT_EQ(run(), "[runtime] model ready — recording enabled\n");
  EXPECT_TRUE(opened());
  EXPECT_EQ(status_.read(), (RuntimeStartStatus{true, std::nullopt}));
  EXPECT_EQ(host_->overlay_syncs.load(), 1);
  EXPECT_EQ(sidecar_->pings.load(), 3);
  EXPECT_EQ(events("runtime:ready"), std::vector<Json>{Json(nullptr)});
  // Two pauses of 500 ms between the three pings.
  std::vector<Json> loading = events("runtime:loading");
  ASSERT_EQ(loading.size(), 3u);
  // The pings themselves take no time on the fake clock, so the three events fall at 0, 500 and
  // 1000 ms. In whole seconds that is 0, 0 and 1, which makes the third the first one to show a 1.
  EXPECT_EQ(to_compact_json(loading[2]), R"({"message":"","elapsed_s":1})");
  EXPECT_THAT(log(), HasSubstr("model ready, overlay visibility synced from settings"));
}

TEST_F(ModelReadyTest, OnlyThirtyFailedPingsInARowEndTheWatch) {
  // Two runs of 29 failures, 58 in all, are far over the limit of thirty. The watch survives
  // because the answer between them, though not ready, sets the count back to zero.
  script(29, err(timeout_));
  script(1, ready_answer(false));
  script(29, err(timeout_));
  script(1, ready_answer(true));
  const std::string stderr_text = run();
  EXPECT_TRUE(opened());
  EXPECT_EQ(sidecar_->pings.load(), 60);
  EXPECT_THAT(stderr_text, HasSubstr("[runtime] model-ready ping error (29): sidecar response "
                                     "timed out after 15s\n"));
  EXPECT_THAT(stderr_text, Not(HasSubstr("(30)")));
}

TEST_F(ModelReadyTest, TheThirtiethFailureInARowRecordsTheStartError) {
  // One reply more than the watch may use. Exactly 30 pings then show that it stopped by its own
  // count and not because the script ran out.
  script(31, err(timeout_));
  const std::string stderr_text = run();
  EXPECT_EQ(sidecar_->pings.load(), 30);
  EXPECT_THAT(stderr_text, EndsWith("[runtime] model-ready ping error (30): sidecar response timed "
                                    "out after 15s\n"));
  EXPECT_EQ(status_.read(), (RuntimeStartStatus{false, std::string(kModelNotStarting)}));
  EXPECT_FALSE(model_ready_.load());
  EXPECT_FALSE(host_->flags().model_ready.load());
  EXPECT_TRUE(events("runtime:ready").empty());
  EXPECT_THAT(log(), HasSubstr("[runtime] sidecar stayed silent — stopped waiting"));
  // One before each ping and one after each failure but the last.
  EXPECT_EQ(events("runtime:loading").size(), 59u);
}

TEST_F(ModelReadyTest, AModelThatFailedToLoadEndsTheWatchWithTheStartErrorAndItsText) {
  // The sidecar does answer here, but with ok false and an error text. That counts as a failed
  // ping, unlike ready_answer(false), which starts the count again.
  Response failed;
  failed.ok = false;
  failed.ready = false;
  failed.error = "No module named 'onnx_asr'";
  script(31, failed);
  const std::string stderr_text = run();
  EXPECT_EQ(sidecar_->pings.load(), 30);
  EXPECT_EQ(status_.read(), (RuntimeStartStatus{false, std::string(kModelNotStarting)}));
  EXPECT_FALSE(model_ready_.load());
  EXPECT_THAT(stderr_text, HasSubstr("model-ready ping error (30): sidecar reported error: No "
                                     "module named 'onnx_asr'"));
  // The log tells the two endings apart: this one carries the model's error text, while thirty
  // timeouts are logged as a sidecar that stayed silent. The status shown to the user is the same
  // for both.
  EXPECT_THAT(log(), HasSubstr("[runtime] model failed to load: No module named 'onnx_asr'"));
  // The same thirty in a row as for a silent sidecar: a failed load is reported within 30 s.
  EXPECT_EQ(events("runtime:loading").size(), 59u);
}

TEST_F(ModelReadyTest, TheLoadingTextGrowsLongerAtSixtyAndAtOneHundredEightySeconds) {
  EXPECT_EQ(loading_message(0), "");
  EXPECT_EQ(loading_message(59), "");
  EXPECT_EQ(loading_message(60), "Das dauert manchmal ein bis zwei Minuten.");
  EXPECT_EQ(loading_message(179), "Das dauert manchmal ein bis zwei Minuten.");
  EXPECT_EQ(loading_message(180), kLongWait);
  EXPECT_EQ(loading_message(600), kLongWait);

  // Pings that take long, each followed by the pause of 500 ms, bring the watch to 59, 60,
  // 179 and 180 s.
  const std::vector<double> ping_seconds = {58.5, 0.5, 118.5, 0.5};
  // Moves the clock while a ping is under way. Pings count from 1, hence the index ping - 1, and
  // the fifth takes no time. The sums are 58.5 + 0.5 = 59, then 0.5 + 0.5 more = 60, then 118.5 +
  // 0.5 more = 179, then 0.5 + 0.5 more = 180.
  sidecar_->on_ping = [&](int ping) {
    if (ping <= 4) {
      host_->fake_clock().advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(ping_seconds[ping - 1])));
    }
  };
  script(4, ready_answer(false));
  script(1, ready_answer(true));
  run();
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (const Json& e : events("runtime:loading")) {
    seen.emplace_back(e["elapsed_s"].get<std::uint64_t>(), e["message"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::string>>{
                      {0, ""},
                      {59, ""},
                      {60, "Das dauert manchmal ein bis zwei Minuten."},
                      {179, "Das dauert manchmal ein bis zwei Minuten."},
                      {180, kLongWait}}));
}

TEST_F(ModelReadyTest, AReadyModelWithoutTheOverlayWindowEndsWithTheStartError) {
  // Takes away the one window the watch needs at the end, so the model is ready but the engine
  // must stay closed.
  host_->desktop.windows.erase("overlay");
  // Five ready answers are on offer and one ping is expected: a missing window ends the watch at
  // once and is not tried again.
  script(5, ready_answer(true));
  EXPECT_EQ(run(), "[runtime] model ready but overlay window is missing\n");
  EXPECT_EQ(sidecar_->pings.load(), 1);
  EXPECT_EQ(status_.read(), (RuntimeStartStatus{false, std::string(kModelNotStarting)}));
  EXPECT_FALSE(model_ready_.load());
  EXPECT_FALSE(host_->flags().model_ready.load());
  EXPECT_TRUE(events("runtime:ready").empty());
  EXPECT_THAT(log(), HasSubstr("model ready but overlay window missing"));
}

TEST_F(ModelReadyTest, TheWatchOpensTheEngineOnlyOnceTheStartHasGoneThrough) {
  script(1, ready_answer(true));
  // The watch needs a thread of its own here, because it blocks between the ready answer and the
  // commit that this test makes later.
  std::thread watch([&] { wait_for_model_ready(*host_, *watch_, model_ready_, status_); });
  ASSERT_TRUE(testutil::eventually([&] { return sidecar_->pings.load() == 1; }));
  // Gives a watch that does not wait the time to open too early. A correct watch passes however
  // long this sleep lasts, so the test cannot fail by chance here.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(model_ready_.load());
  watch_->commit();
  watch.join();
  EXPECT_TRUE(opened());
}

TEST_F(ModelReadyTest, AFailedStartLetsTheWatchGoWithoutOpeningAnything) {
  script(1, ready_answer(true));
  std::thread watch([&] { wait_for_model_ready(*host_, *watch_, model_ready_, status_); });
  ASSERT_TRUE(testutil::eventually([&] { return sidecar_->pings.load() == 1; }));
  // Together with the reset below, this leaves the test without a strong reference. The sidecar
  // can then expire only if the aborted watch has let go of it as well.
  std::weak_ptr<FakeSidecar> sidecar = sidecar_;
  sidecar_.reset();
  watch_->abort();
  watch.join();
  EXPECT_FALSE(model_ready_.load());
  EXPECT_FALSE(host_->flags().model_ready.load());
  // The slot keeps its default value: the watch records no error of its own for a start that
  // failed elsewhere.
  EXPECT_EQ(status_.read(), RuntimeStartStatus{});
  EXPECT_TRUE(events("runtime:ready").empty());
  EXPECT_TRUE(sidecar.expired());
  watch_->commit();  // too late: the start has failed
  // Returns at once with false, since the first decision stands and a later commit does not turn
  // an abort around.
  EXPECT_FALSE(watch_->wait_for_start());
}

TEST_F(ModelReadyTest, AnAbortedWatchPingsNoMore) {
  // The abort comes before the first ping, so the watch has to look at the decision before it asks
  // the sidecar anything.
  watch_->abort();
  wait_for_model_ready(*host_, *watch_, model_ready_, status_);
  EXPECT_EQ(sidecar_->pings.load(), 0);
  EXPECT_EQ(watch_->sidecar(), nullptr);
}

TEST(RuntimePeak, CarriesBothLevelsAsTheSinglePrecisionNumbersTheyAre) {
  testing::RecordingEvents events;
  // Widened to double, 0.1f would print as 0.10000000149011612; the event must carry the short 0.1
  // instead.
  emit_runtime_peak(events, 0.1f, 0.05f);
  // JSON has no number for NaN, so the level is expected as null, and the whole 1.0f keeps its
  // decimal point.
  emit_runtime_peak(events, 1.0f, std::nanf(""));
  auto sent = events.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "runtime:peak");
  EXPECT_EQ(to_compact_json(sent[0].second), R"({"peak":0.1,"rms":0.05})");
  EXPECT_EQ(to_compact_json(sent[1].second), R"({"peak":1.0,"rms":null})");
}

}  // namespace
}  // namespace talvero::engine
