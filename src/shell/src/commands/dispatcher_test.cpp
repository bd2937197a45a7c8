// The command dispatcher on the fake shell: names, the argument and state rules, and the
// routing of commands to their stores and parts.
#include "talvero/shell/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>

#include "command_table.h"
#include "dispatching_test_app.h"
#include "shell_test_env.h"
#include "talvero/engine/audio/mic_monitor.h"
#include "talvero/engine/learning/correction_state.h"
#include "talvero/platform/fake_shell.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/setup/install/install_state.h"
#include "talvero/store/data_files.h"

namespace talvero::shell {
namespace {

using platform::shell::FakeShell;
using platform::shell::InvokeAnswer;
using ::testing::HasSubstr;

// The base gives each case the app, the fake shell and the data folders. No command state is
// managed at the start, so a case can see the answer without it and then add it.
class DispatcherTest : public shell::testing::DispatchingTestApp {
 protected:
  // Must run before a command that takes this state is expected to succeed. Without it the call
  // ends with "state not managed" and its arguments are not looked at.
  void manage_correction_state() {
    app_->manage<engine::CorrectionState>(std::make_shared<engine::CorrectionState>());
  }
};

// The table is searched with an exact `find`. On a miss `dispatch_from` returns false without
// answering, which leaves the "not found" text to the shell.
TEST_F(DispatcherTest, OnlyTheExactNameOfABuiltCommandIsHandled) {
  // Near misses of one real name: other case, a trailing space, a bare prefix, one letter too
  // many, and nothing at all. A lookup by prefix or nearest key would let "settings_" through.
  for (const char* name : {"Settings_load", "settings_load ", "settings_", "settings_loadx", ""}) {
    EXPECT_EQ(call(name), error(Json("Command " + std::string(name) + " not found"))) << name;
  }
  // The counterpart to the loop: the exact name does answer, so the errors above come from the
  // names and not from a table that handles nothing.
  EXPECT_TRUE(call("settings_load").ok);
}

// Handlers chain their `take` calls with `||`, so the first failure answers and returns before the
// next argument is read or the store is called.
TEST_F(DispatcherTest, TheFirstArgumentThatCannotBeTakenAnswersTheShellsError) {
  // The entry has the timestamp that the first case sends, so a delete that went ahead despite the
  // missing text would have something to hit.
  folders_.write("logs/transcripts.jsonl",
                 R"({"ts":"2025-01-01T00:00:00Z","text":"a","lang":null,"duration_s":null})"
                 "\n");
  const std::string history = testutil::read_file(folders_.root() / "logs/transcripts.jsonl");
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The second case sends a number as `ts` and no `text` at all; the error names `ts` because that
  // one is taken first. The last case shows that keys are compared with their case: `captureid`
  // does not stand in for `captureId`.
  const std::vector<Case> cases = {
      {"history_delete_entry",
       {{"ts", "2025-01-01T00:00:00Z"}},
       "invalid args `text` for command `history_delete_entry`: command history_delete_entry "
       "missing required key text"},
      {"history_delete_entry",
       {{"ts", 5}},
       "invalid args `ts` for command `history_delete_entry`: invalid type: a number, expected a "
       "string"},
      {"history_delete_entry", Json("raw bytes"),
       "invalid args `ts` for command `history_delete_entry`: the arguments are a string, "
       "expected an object"},
      {"autostart_set",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `autostart_set`: invalid type: a string, expected a "
       "boolean"},
      {"diagnostics_log",
       {{"level", "info"}, {"message", "m"}, {"context", 5}},
       "invalid args `context` for command `diagnostics_log`: invalid type: a number, expected a "
       "string or null"},
      {"settings_patch", Json::object(),
       "invalid args `patch` for command `settings_patch`: command settings_patch missing "
       "required key patch"},
      {"sound_test",
       {{"outputLabel", 5}},
       "invalid args `outputLabel` for command `sound_test`: invalid type: a number, expected a "
       "string or null"},
      {"hotkey_capture_start",
       {{"captureid", "x"}},
       "invalid args `captureId` for command `hotkey_capture_start`: command "
       "hotkey_capture_start missing required key captureId"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), error(Json(c.error))) << c.command << " " << c.args;
  }
  // Three of the calls above name a command that deletes from this file. Equal bytes show that a
  // refused argument ends the call before the file is rewritten.
  EXPECT_EQ(testutil::read_file(folders_.root() / "logs/transcripts.jsonl"), history);
}

TEST_F(DispatcherTest, AnOptionalTextMayBeAbsentNullOrAText) {
  // The log has to be open before the calls, since their lines are read back from it below.
  store::open_session_log({.redirect_standard_streams = false});
  EXPECT_EQ(call("diagnostics_log", {{"level", "info"}, {"message", "one"}}), ok(nullptr));
  // An explicit null counts as absent: the line for "two" ends after the message, while the
  // context "c" of the third call is appended after " | ".
  EXPECT_EQ(call("diagnostics_log", {{"level", "warn"}, {"message", "two"}, {"context", nullptr}}),
            ok(nullptr));
  EXPECT_EQ(call("diagnostics_log", {{"level", "error"}, {"message", "three"}, {"context", "c"}}),
            ok(nullptr));
  auto lines = folders_.log_lines();
  EXPECT_THAT(lines,
              ::testing::IsSupersetOf({"[ui:info] one", "[ui:warn] two", "[ui:error] three | c"}));
}

// The calls in the loop pass no arguments, so several of them would fail on a missing key too.
// That the answer is about the state fixes the order: state first, then arguments.
TEST_F(DispatcherTest, AStateThatIsNotManagedAnswersTheShellsErrorBeforeAnyArgument) {
  struct Case {
    std::string command;
    std::string field;
  };
  // The second value is the field name that the error text quotes, so renaming it in a handler
  // changes what the page is told.
  for (const Case& c : std::vector<Case>{{"profile_save", "state"},
                                         {"history_correct", "state"},
                                         {"correction_get_last", "state"},
                                         {"correction_apply", "state"},
                                         {"mic_monitor_start", "monitor"},
                                         {"mic_monitor_stop", "monitor"},
                                         {"package_install_status", "state"},
                                         {"package_install_start", "state"}}) {
    EXPECT_EQ(call(c.command), error(Json("state not managed for field `" + c.field +
                                          "` on command `" + c.command + "`")));
  }
  // With the state in place the same `profile_save` call gets one step further and now fails on
  // its missing argument, while `correction_get_last` answers null as nothing has been corrected
  // yet.
  manage_correction_state();
  EXPECT_EQ(call("correction_get_last"), ok(nullptr));
  EXPECT_EQ(call("profile_save"),
            error(Json("invalid args `profile` for command `profile_save`: command profile_save "
                       "missing required key profile")));
}

TEST_F(DispatcherTest, TheMicrophoneTestTakesItsStateThenItsArgument) {
  app_->manage<engine::MicMonitor>(std::make_shared<engine::MicMonitor>());
  EXPECT_EQ(call("mic_monitor_start", {{"micLabel", 3}}),
            error(Json("invalid args `micLabel` for command `mic_monitor_start`: invalid type: a "
                       "number, expected a string or null")));
  EXPECT_EQ(call("mic_monitor_stop"), ok(nullptr));
}

TEST_F(DispatcherTest, ProfileSaveReadsItsArgumentAsAProfileOrWritesNothing) {
  manage_correction_state();
  // Null stands for a profile that does not exist yet, which also shows that the file checked for
  // below was not there before the refused save.
  EXPECT_EQ(call("profile_load"), ok(nullptr));
  auto refused = call("profile_save", {{"profile", "Anna"}});
  EXPECT_FALSE(refused.ok);
  // Just the start of the text is compared, because what follows is the reason why the value could
  // not be read as a profile.
  EXPECT_THAT(refused.value.get<std::string>(),
              HasSubstr("invalid args `profile` for command `profile_save`: "));
  EXPECT_FALSE(std::filesystem::exists(folders_.root() / "config/profile.json"));

  Json profile = {
      {"version", 1}, {"user", "Anna"}, {"language_bias", "de"}, {"vocabulary", {"Talvero"}}};
  EXPECT_EQ(call("profile_save", {{"profile", profile}}), ok(nullptr));
  // `profile_save` and `profile_load` share the "profile" lane, so a load sent after a save from
  // the same window runs after it and sees its result.
  EXPECT_EQ(call("profile_load"), ok(profile));
}

// The steps build on each other: the correction changes the text that the later delete has to
// name, and the final load sees what the delete and the clear left behind.
TEST_F(DispatcherTest, HistoryCommandsReachTheHistoryAndTheCorrectionLog) {
  manage_correction_state();
  folders_.write("logs/transcripts.jsonl",
                 R"({"ts":"2025-01-01T00:00:00Z","text":"hallo welt","lang":"de","duration_s":1.5})"
                 "\n");
  auto loaded = call("history_load");
  ASSERT_TRUE(loaded.ok);
  // `history_load` is answered with ready-made JSON text through `text_answer`, not with a JSON
  // value, so it has to be parsed before its entries can be read.
  Json history = loaded.parsed_value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["text"], "hallo welt");

  auto corrected = call(
      "history_correct",
      {{"ts", "2025-01-01T00:00:00Z"}, {"original", "hallo welt"}, {"corrected", "hallo Welt"}});
  ASSERT_TRUE(corrected.ok) << corrected.value;
  EXPECT_EQ(corrected.value["changed"], true);
  EXPECT_EQ(corrected.value["text"], "hallo Welt");
  auto corrections = call("corrections_load");
  ASSERT_TRUE(corrections.ok);
  ASSERT_EQ(corrections.value.size(), 1u);
  EXPECT_EQ(corrections.value[0]["corrected"], "hallo Welt");

  // The entry is named by timestamp and text together. After the correction it holds "hallo Welt",
  // so that spelling is sent and not the original "hallo welt".
  EXPECT_EQ(call("history_delete_entry", {{"ts", "2025-01-01T00:00:00Z"}, {"text", "hallo Welt"}}),
            ok(true));
  EXPECT_EQ(call("history_clear"), ok(nullptr));
  EXPECT_EQ(call("history_load"), ok(Json::array()));
}

// A whole-file command that takes long (here: it waits for the data-file lock, as a rewrite of a
// large history would keep it) must not hold up the commands behind it.
TEST_F(DispatcherTest, AWholeFileCommandInProgressDoesNotHoldUpTheOthers) {
  folders_.write("logs/transcripts.jsonl",
                 R"({"ts":"2025-01-01T00:00:00Z","text":"eins","lang":null,"duration_s":null})"
                 "\n");
  // Held by the test's own thread, so the delete can't finish until it is released. If the handler
  // ran on this thread instead of in its lane, `run_pending` would never return.
  std::unique_lock held(store::data_file_lock());
  auto deleting = fake_.invoke_async("main", "history_delete_entry",
                                     Json{{"ts", "2025-01-01T00:00:00Z"}, {"text", "eins"}});
  // Lets the queued call reach the dispatcher, which hands the delete to its lane, before the
  // other commands are sent.
  fake_.run_pending();
  // The two calls pass the delete in different ways: `settings_load` waits in the "settings" lane,
  // not in "history", and `data_root_get` has no lane and runs directly on the calling thread.
  EXPECT_EQ(call("settings_load"), ok(nullptr));
  EXPECT_EQ(call("data_root_get"), ok(Json(folders_.root().string())));
  // A wait of zero only looks: the delete is still unanswered, so the two answers above really
  // came while it was in progress.
  EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  held.unlock();
  // The limit turns a delete that never ends into a failed assertion instead of a test run that
  // hangs in `get`.
  ASSERT_EQ(deleting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(deleting.get(), ok(true));
  // The whole-file commands keep their order among themselves.
  EXPECT_EQ(call("history_load"), ok(Json::array()));
}

TEST_F(DispatcherTest, CorrectionApplyLearnsTellsTheWindowsAndHidesTheCorrectionWindow) {
  // Without a display neither fernhand nor the direct way reaches a clipboard.
  testutil::ScopedEnv no_display("DISPLAY", std::nullopt);
  manage_correction_state();
  EXPECT_EQ(call("correction_apply", {{"original", "Das ist gur"}}),
            error(Json("invalid args `corrected` for command `correction_apply`: command "
                       "correction_apply missing required key corrected")));
  // Shown first, so that finding it hidden after the correction means that the command hid it.
  ASSERT_TRUE(app_->get_window("correction")->show().ok());

  store::open_session_log({.redirect_standard_streams = false});
  ::testing::internal::CaptureStderr();
  auto applied =
      call("correction_apply", {{"original", "Das ist gur"}, {"corrected", "Das Kubernetes"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  // A clipboard that can't be reached doesn't fail the command. The answer is still ok, with
  // `clipboard_ok` false and a message asking for a manual copy, and the word is learned all the
  // same.
  EXPECT_EQ(applied,
            ok(Json{{"changed", true},
                    {"learned_words", {"Kubernetes"}},
                    {"clipboard_ok", false},
                    {"message", "Gelernt: Kubernetes · Clipboard-Fehler, Text manuell kopieren"}}));
  EXPECT_THAT(err, HasSubstr("[correction] fernhand clipboard failed: fernhand "));
  EXPECT_FALSE(fake_.window("correction")->visible);
  EXPECT_THAT(fake_.events(),
              ::testing::Contains(platform::shell::RecordedEvent{"profile:changed", nullptr}));
  auto corrections = call("corrections_load");
  ASSERT_TRUE(corrections.ok);
  ASSERT_EQ(corrections.value.size(), 1u);
  EXPECT_EQ(corrections.value[0]["corrected"], "Das Kubernetes");

  // A corrected text of nothing but a space counts as no change although it differs from "x":
  // nothing is learned and the message says that nothing was logged.
  EXPECT_EQ(call("correction_apply", {{"original", "x"}, {"corrected", " "}}),
            ok(Json{{"changed", false},
                    {"learned_words", Json::array()},
                    {"clipboard_ok", false},
                    {"message", "Keine Änderung — nichts geloggt"}}));
}

TEST_F(DispatcherTest, CorrectionHideHidesTheWindowOrAnswersItsError) {
  ASSERT_TRUE(app_->get_window("correction")->show().ok());
  EXPECT_EQ(call("correction_hide"), ok(nullptr));
  EXPECT_FALSE(fake_.window("correction")->visible);
  EXPECT_EQ(call("correction_hide"), ok(nullptr));  // already hidden
  // Sets up a failure for the hide of this one window; its text comes back unchanged as the
  // command's error.
  fake_.fail("hide", "cannot hide", "correction");
  EXPECT_EQ(call("correction_hide"), error(Json("cannot hide")));
}

TEST_F(DispatcherTest, SettingsAndTotalsAnswerTheirStores) {
  EXPECT_EQ(call("settings_load"), ok(nullptr));
  EXPECT_EQ(call("settings_patch", {{"patch", {{"language", "de"}}}}), ok(nullptr));
  auto settings = call("settings_load");
  ASSERT_TRUE(settings.ok);
  EXPECT_EQ(settings.value["language"], "de");
  // Any JSON value passes as the `patch` argument, so the 5 gets as far as the store. Its refusal
  // is an object with `kind` and `message`, unlike the plain strings for arguments that can't be
  // taken.
  EXPECT_EQ(call("settings_patch", {{"patch", 5}}),
            error(Json{{"kind", "Parse"}, {"message", "settings patch must be a JSON object"}}));
  folders_.write("config/settings.json", "{broken");
  auto broken = call("settings_load");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.value["kind"], "Parse");
  // Kept aside, the file leaves the defaults in use.
  auto aside = call("settings_set_aside");
  ASSERT_TRUE(aside.ok) << aside.value;
  // The answer is the path of the kept file, and its content is still the broken text, so nothing
  // the user wrote is lost.
  EXPECT_EQ(testutil::read_file(aside.value.get<std::string>()), "{broken");
  EXPECT_EQ(call("settings_load"), ok(nullptr));
  // With no settings file left to move, the command answers null and not an error, so repeating it
  // does no harm.
  EXPECT_EQ(call("settings_set_aside"), ok(nullptr));

  EXPECT_EQ(call("statistik_gesamt"), ok(Json{{"diktate", 0},
                                              {"woerter", 0},
                                              {"sprechsekunden", 0.0},
                                              {"tage", 0},
                                              {"gezaehlt_bis", ""}}));
}

TEST_F(DispatcherTest, ThePathsAnswerTheDataRootAndTheOpenLog) {
  EXPECT_EQ(call("data_root_get"), ok(Json(folders_.root().string())));
  // Closed first, so that the null below does not depend on a log that was opened earlier in the
  // process.
  store::close_session_log();
  EXPECT_EQ(call("diagnostics_log_path"), ok(nullptr));
  auto path = store::open_session_log({.redirect_standard_streams = false});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(call("diagnostics_log_path"), ok(Json(path->string())));
}

TEST_F(DispatcherTest, WindowCommandsActOnTheMainWindow) {
  EXPECT_EQ(call("open_main_window"), ok(nullptr));
  EXPECT_TRUE(fake_.window("main")->visible);
  // The answer is the visibility after the toggle: the window was just opened, so it is now hidden
  // and the answer is false.
  EXPECT_EQ(call("toggle_main_window"), ok(false));
  EXPECT_FALSE(fake_.window("main")->visible);
  fake_.fail("show", "cannot show", "main");
  EXPECT_EQ(call("open_main_window"), error(Json("cannot show")));
  EXPECT_EQ(call("hide_main_window"), ok(nullptr));
}

TEST_F(DispatcherTest, AppQuitAsksTheShellToExit) {
  EXPECT_FALSE(fake_.quit_requested());
  EXPECT_EQ(call("app_quit"), ok(nullptr));
  EXPECT_TRUE(fake_.quit_requested());
}

TEST_F(DispatcherTest, UiEventsCarryANullPayloadToEveryWindow) {
  EXPECT_TRUE(emit_ui_event(*app_, "history:pruned").ok());
  ASSERT_EQ(fake_.events().size(), 1u);
  EXPECT_EQ(fake_.events()[0], (platform::shell::RecordedEvent{"history:pruned", nullptr}));
  // A name with spaces is refused with a failed status, and the unchanged count below shows that
  // no event went out for it.
  EXPECT_FALSE(emit_ui_event(*app_, "no spaces allowed").ok());
  EXPECT_EQ(fake_.events().size(), 1u);
}

TEST_F(DispatcherTest, PackageInstallStatusAnswersTheInstallStateInItsOrder) {
  // The test keeps its own pointer to the managed state, so the update further down changes the
  // very object that the command reads.
  auto state = std::make_shared<setup::InstallState>();
  app_->manage<setup::InstallState>(state);
  InvokeAnswer empty = call("package_install_status");
  ASSERT_TRUE(empty.ok);
  // Compared as text, since comparing JSON values could miss a change in the order of the keys.
  EXPECT_EQ(to_compact_json(empty.value),
            R"({"running":false,"profile":null,"lastProgress":null,"error":null,"done":false,)"
            R"("startedAtMs":null})");
  state->update([](setup::InstallState::Fields& f) {
    f.running = true;
    f.profile = "cpu";
    f.last_progress = Json::parse(R"({"percent":3,"stage":"download"})");
    // Larger than 32 bits can hold (4294967295 at most), so a narrower type on the way to the JSON
    // would show up as a wrong number.
    f.started_at_ms = 1700000000123u;
  });
  InvokeAnswer running = call("package_install_status");
  ASSERT_TRUE(running.ok);
  EXPECT_EQ(to_compact_json(running.value),
            R"({"running":true,"profile":"cpu","lastProgress":{"percent":3,"stage":"download"},)"
            R"("error":null,"done":false,"startedAtMs":1700000000123})");
}

// Handlers that throw, on the event loop's thread and in a lane, as a failed allocation in a
// history rewrite does.
const CommandTable& throwing_table() {
  // The names choose the path: `data_root_get` has no lane and throws on the calling thread, the
  // others run in lanes. The thrown 7 is no `std::exception`, so there is no message to take from
  // it.
  static const CommandTable table = {
      {"data_root_get", [](Invocation&) { throw std::bad_alloc(); }},
      {"history_delete_entry", [](Invocation&) { throw std::runtime_error("kaputt"); }},
      {"history_clear", [](Invocation&) { throw 7; }},
      {"history_load", [](Invocation& c) { c.resolve(Json("geladen")); }},
      {"settings_load",
       [](Invocation& c) {
         // Answers first and throws afterwards. The error that `run_answering` then sends is a
         // second answer to the same call and is dropped.
         c.resolve(Json("schon beantwortet"));
         throw std::bad_alloc();
       }},
  };
  return table;
}

class ThrowingHandlersTest : public shell::testing::DispatchingTestApp {
 protected:
  // Routes calls to the throwing table through `dispatch_from`, so lanes and error handling are
  // the real ones and just the handlers are replaced.
  ThrowingHandlersTest()
      : DispatchingTestApp([](Invocation& call) { return dispatch_from(throwing_table(), call); }) {
  }
};

// Every call is answered: a handler that throws with an error naming the command and what was
// thrown, one that had answered with its answer; the lane goes on with the next call.
TEST_F(ThrowingHandlersTest, AHandlerThatThrowsIsAnsweredWithAnError) {
  EXPECT_EQ(call("data_root_get"),
            error(Json("Talvero konnte data_root_get nicht ausführen: std::bad_alloc")));
  EXPECT_EQ(call("history_delete_entry", {{"ts", "t"}, {"text", "x"}}),
            error(Json("Talvero konnte history_delete_entry nicht ausführen: kaputt")));
  EXPECT_EQ(call("history_clear"),
            error(Json("Talvero konnte history_clear nicht ausführen: unknown exception")));
  // Third call in the "history" lane after two that threw; it would wait for ever if an exception
  // left the lane marked as busy.
  EXPECT_EQ(call("history_load"), ok(Json("geladen")));
  EXPECT_EQ(call("settings_load"), ok(Json("schon beantwortet")));
}

}  // namespace
}  // namespace talvero::shell
