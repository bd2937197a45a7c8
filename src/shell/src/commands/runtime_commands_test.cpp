// The running engine's commands through the dispatcher on the fake shell, the program's engine
// steps without an installed package, and the engine readings behind the overlay rule.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatching_test_app.h"
#include "shell_test_env.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/runtime/runtime_context.h"
#include "talvero/engine/runtime/runtime_flags.h"
#include "talvero/engine/runtime/runtime_start_status.h"
#include "talvero/platform/fake_shell.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/shell/dictation_readings.h"
#include "talvero/shell/dispatcher.h"
#include "talvero/shell/subsystem_steps.h"

namespace talvero::shell {
namespace {

using platform::shell::FakeShell;
using platform::shell::InvokeAnswer;

class RuntimeCommandsTest : public shell::testing::DispatchingTestApp {
 protected:
  // The start status is process-wide, so one left by an earlier test would otherwise show up here.
  RuntimeCommandsTest() { engine::clear_runtime_start_status(); }
  ~RuntimeCommandsTest() override {
    // These flags are global as well and outlive the test; left set, they would let the overlay
    // appear in later tests.
    engine::dictation_flags().model_ready = false;
    engine::dictation_flags().dictation_busy = false;
  }

  // A context as a started engine registers it, without its threads.
  std::shared_ptr<engine::RuntimeContext> manage_context() {
    // The receivers are dropped when this function returns and only the sending ends go into the
    // context, so no test here can count on an event or a job being handled.
    auto [hotkeys, hotkey_receiver] = make_channel<engine::HotkeyEvent>();
    auto [jobs, job_receiver] = make_channel<engine::TranscriptionJob>();
    // Host, recorder and sidecar are null: only commands that get by with the state and the
    // hotkeys may run on this context.
    auto context = std::make_shared<engine::RuntimeContext>(engine::RuntimeContext{
        .host = nullptr,
        .parts = {},
        .hotkey_events = hotkeys,
        .jobs = jobs,
        .own_windows = {},
        .recorder = nullptr,
        .sidecar = nullptr,
        .state = std::make_shared<engine::SharedRuntimeState>(),
        .generation = std::make_shared<std::atomic<std::uint64_t>>(0),
        .press_target = std::make_shared<engine::WindowSlot>(),
        .corrections = std::make_shared<engine::CorrectionState>(),
        .model_ready = std::make_shared<std::atomic<bool>>(false),
        .hotkeys = std::make_shared<engine::HotkeyState>(
            engine::HotkeyCallbacks{}, engine::parse_hotkey_combo("ctrl+win"),
            engine::parse_hotkey_combo("win+ctrl+delete"), system_clock().mono_now()),
        .streaming_enabled = false,
    });
    // The app and the test share one object, so a change made through the returned pointer is what
    // the next command sees.
    app_->manage<engine::RuntimeContext>(context);
    return context;
  }
};

// Both commands ask for the context before they look at arguments, so calling them with none still
// gives the missing-state error, with the command's own name in it.
TEST_F(RuntimeCommandsTest, TheEnginesCommandsNeedItsContextOnceItHasStarted) {
  for (const char* command : {"runtime_state", "hotkeys_apply"}) {
    EXPECT_EQ(
        call(command),
        error(Json(fmt::format("state not managed for field `rt` on command `{}`", command))));
  }
  auto context = manage_context();
  EXPECT_EQ(call("runtime_state"), ok("idle"));
  // Set directly on the shared state, as no engine thread runs that could change it.
  context->state->set(engine::RuntimeState::kTranscribing);
  EXPECT_EQ(call("runtime_state"), ok("transcribing"));
}

// The context starts with ctrl+win and win+ctrl+delete. Only the record combination is given as an
// argument, so shift+space comes from the call and alt+k from the settings file.
TEST_F(RuntimeCommandsTest, HotkeysApplyReplacesBothCombinationsFromArgumentsOrSettings) {
  auto context = manage_context();
  folders_.write("config/settings.json", R"({"correct_hotkey": "alt+k"})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("hotkeys_apply", {{"recordHotkey", "shift+space"}}), ok(nullptr));
  // Compared as a whole, so the command may print nothing besides this line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[hotkey] updated record=\"shift+space\" correct=\"alt+k\"\n");
  EXPECT_EQ(context->hotkeys->record_combo(), engine::parse_hotkey_combo("shift+space"));
  EXPECT_EQ(context->hotkeys->correction_combo(), engine::parse_hotkey_combo("alt+k"));

  // A wrong type is turned away while the arguments are read, before the engine is asked to change
  // anything.
  EXPECT_EQ(call("hotkeys_apply", {{"recordHotkey", 5}}),
            error(Json("invalid args `recordHotkey` for command `hotkeys_apply`: invalid type: a "
                       "number, expected a string or null")));
  // With no correction hotkey in the call the settings must be read, and that fails. The valid
  // "ctrl" is then not applied either: the two combinations change together or not at all.
  folders_.write("config/settings.json", "not json");
  auto unreadable = call("hotkeys_apply", {{"recordHotkey", "ctrl"}});
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.value["kind"], "Parse");
  EXPECT_EQ(context->hotkeys->record_combo(), engine::parse_hotkey_combo("shift+space"));
}

TEST_F(RuntimeCommandsTest, TheStartStatusIsAnsweredWithoutAnEngine) {
  EXPECT_EQ(call("runtime_start_status"), ok(Json{{"ready", false}, {"error", nullptr}}));
  SubsystemSteps& steps = program_subsystems();
  // Set through the program's own steps and read back through the command, which shows that both
  // use the same status.
  steps.set_runtime_start_error("Talvero muss noch eingerichtet werden.");
  EXPECT_EQ(call("runtime_start_status"),
            ok(Json{{"ready", false}, {"error", "Talvero muss noch eingerichtet werden."}}));
  steps.clear_runtime_start_status();
  // Clearing must bring back the default value, not just an empty error text.
  EXPECT_EQ(engine::read_runtime_start_status(), engine::RuntimeStartStatus{});
}

TEST_F(RuntimeCommandsTest, TheProgramsEngineStartWithoutAPackageRegistersNothing) {
  SubsystemSteps& steps = program_subsystems();
  // The correction state is looked for before the package, so this first attempt fails on it and
  // never reports the package.
  auto without_corrections = steps.start_runtime(*app_);
  ASSERT_FALSE(without_corrections);
  EXPECT_EQ(without_corrections.error(), "correction state missing");

  // With that state in place the start gets one step further and stops at the package; the prefix
  // in the error names the step.
  app_->manage<engine::CorrectionState>(std::make_shared<engine::CorrectionState>());
  auto started = steps.start_runtime(*app_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "package: Talvero muss noch eingerichtet werden.");
  // A failed start leaves no context behind, so commands that need "rt" keep answering that it is
  // not managed.
  EXPECT_EQ(app_->state<engine::RuntimeContext>(), nullptr);
}

// The overlay's visibility is worked out when a patch is handled, so the test sends one after
// setting a flag. Enabled but model not ready: hidden; ready: shown; only while recording and not
// busy: hidden; busy: shown.
TEST_F(RuntimeCommandsTest, ASettingsPatchShowsTheOverlayOnlyOnceTheEnginesModelIsReady) {
  const Json patch = {{"patch", {{"overlay_enabled", true}}}};
  EXPECT_EQ(call("settings_patch", patch), ok(nullptr));
  EXPECT_FALSE(fake_.window("overlay")->visible);

  engine::dictation_flags().model_ready = true;
  // The reading must follow the engine's flag, since it is what the overlay rule sees of the
  // engine.
  EXPECT_EQ(engine_dictation_readings().model_ready, true);
  EXPECT_EQ(call("settings_patch", patch), ok(nullptr));
  EXPECT_TRUE(fake_.window("overlay")->visible);

  // Shown only while dictating: the engine's busy flag decides.
  EXPECT_EQ(call("settings_patch", {{"patch", {{"overlay_show_only_while_recording", true}}}}),
            ok(nullptr));
  EXPECT_FALSE(fake_.window("overlay")->visible);
  engine::dictation_flags().dictation_busy = true;
  // Repeats a value that is already stored; the patch is there to have the rule applied again with
  // the busy flag set.
  EXPECT_EQ(call("settings_patch", patch), ok(nullptr));
  EXPECT_TRUE(fake_.window("overlay")->visible);
}

}  // namespace
}  // namespace talvero::shell
