/*
 * Drives the correction commands against a temporary data root, with fakes for the two clipboard
 * ways, the desktop and the event sink. Most tests go through the fixture's apply, which keeps the
 * stderr text for later checks, and then compare the JSON result with what landed in the files,
 * the fakes and the learned rules. Failures are provoked by setting a fake's error or by putting
 * something unreadable where a file belongs.
 */
#include "talvero/engine/learning/correction_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "learning_test_env.h"
#include "talvero/engine/learning/profile.h"
#include "test_support.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using testing::DataRoot;
using testing::FakeAppWindow;
using testing::FakeDesktop;
using testing::RecordingEvents;
using Words = std::vector<std::string>;

class FakeHandoff : public ClipboardHandoff {
 public:
  std::optional<PasteError> error;
  Words texts;
  // The text is recorded before the error is returned, so a test can tell a failed attempt from
  // none at all.
  Status<PasteError> place_private(std::string_view text) override {
    texts.emplace_back(text);
    if (error) return err(*error);
    return Unit{};
  }
};

// The direct way, used after the handoff failed. It too records the text first, so texts counts
// attempts and not successes.
class FakeClipboard : public ClipboardWriter {
 public:
  bool works = true;
  Words texts;
  Status<std::string> set_unicode_text(std::string_view text) override {
    texts.emplace_back(text);
    if (!works) return err(std::string("clipboard locked"));
    return Unit{};
  }
};

class CorrectionCommandsTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialized, so window_ already points to the fake
  // although it is declared below desktop_. Both share that one window, which lets tests watch it
  // through window_.
  CorrectionCommandsTest() { desktop_.windows["correction"] = window_; }

  // Runs one correction with the fixture's services. stderr_ holds the output of the latest call
  // only.
  Json apply(std::string_view original, std::string_view corrected) {
    ::testing::internal::CaptureStderr();
    auto result = correction_apply(state_, original, corrected, services_);
    stderr_ = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.ok());
    return *result;
  }
  // Writes a profile that already knows these words, so a correction towards one of them teaches
  // nothing new.
  void vocabulary(Words words) {
    ASSERT_TRUE(
        save_profile(root_.profile(), {1, std::nullopt, std::nullopt, std::move(words)}).ok());
  }

  DataRoot root_;
  CorrectionState state_;
  FakeHandoff handoff_;
  FakeClipboard clipboard_;
  FakeDesktop desktop_;
  std::shared_ptr<FakeAppWindow> window_ = std::make_shared<FakeAppWindow>();
  RecordingEvents events_;
  // Refers to the fakes above, so they must be declared first; setting handoff_.error or
  // clipboard_.works later takes effect on the next apply.
  CorrectionServices services_{handoff_, clipboard_, desktop_, events_};
  std::string stderr_;
};

TEST_F(CorrectionCommandsTest, UnchangedPairsRecordNothingButHideTheWindow) {
  window_->visible = true;
  // The first two are empty once trimmed, the third equals the original; both conditions lead to
  // the same early return.
  for (std::string corrected : {"  \t ", "", "mit Kubernetis"}) {
    Json result = apply("mit Kubernetis", corrected);
    EXPECT_EQ(to_compact_json(result),
              R"({"changed":false,"learned_words":[],"clipboard_ok":false,)"
              R"("message":"Keine Änderung — nichts geloggt"})");
  }
  // The early return comes before the log, the clipboard and the event, so none of them may show a
  // trace.
  EXPECT_FALSE(fs::exists(root_.corrections()));
  EXPECT_TRUE(handoff_.texts.empty());
  EXPECT_TRUE(events_.sent().empty());
  EXPECT_EQ(window_->visible, false);
}

TEST_F(CorrectionCommandsTest, ATrailingBlankIsAChange) {
  Json result = apply("mit Kubernetis", "mit Kubernetis ");
  EXPECT_EQ(result["changed"], true);
  // The log keeps the blank as typed: trimming serves only the emptiness check.
  EXPECT_NE(root_.read_corrections().find("\"corrected\":\"mit Kubernetis \""), std::string::npos);
}

// Covers the clipboard outcomes with and without learned words. Every case starts from "Das ist
// gur"; turning it into "Das ist gut" teaches nothing, while "Kubernetes" and "Grafana" are
// learned in the order they appear. With both ways failing and nothing learned, no other part
// fills the message, so it opens with "Korrektur geloggt".
TEST_F(CorrectionCommandsTest, MessagesByLearnedWordsAndClipboard) {
  struct Case {
    const char* what;
    std::string corrected;
    bool handoff_fails, direct_fails;
    Words learned;
    bool clipboard_ok;
    std::string message;
  };
  const Case cases[] = {
      {"nothing learned, clipboard",
       "Das ist gut",
       false,
       false,
       {},
       true,
       "Im Clipboard — Strg+Z + Strg+V im Ziel"},
      {"two words, clipboard",
       "Das Kubernetes Grafana",
       false,
       false,
       {"Kubernetes", "Grafana"},
       true,
       "Gelernt: Kubernetes, Grafana · Im Clipboard — Strg+Z + Strg+V im Ziel"},
      {"fernhand fails, the direct way works",
       "Das Kubernetes",
       true,
       false,
       {"Kubernetes"},
       true,
       "Gelernt: Kubernetes · Im Clipboard — Strg+Z + Strg+V im Ziel"},
      {"both fail, words",
       "Das Kubernetes",
       true,
       true,
       {"Kubernetes"},
       false,
       "Gelernt: Kubernetes · Clipboard-Fehler, Text manuell kopieren"},
      {"both fail, nothing learned",
       "Das ist gut",
       true,
       true,
       {},
       false,
       "Korrektur geloggt — Clipboard-Fehler, Text manuell kopieren"},
  };
  for (const Case& c : cases) {
    // A new data root and state for each case: "Kubernetes" is expected as learned in three of
    // them, and would be known already if the profile carried over.
    DataRoot root;
    CorrectionState state;
    FakeHandoff handoff;
    if (c.handoff_fails) handoff.error = PasteError::exited(1, "paste: error: clipboard busy");
    FakeClipboard clipboard;
    clipboard.works = !c.direct_fails;
    RecordingEvents events;
    CorrectionServices services{handoff, clipboard, desktop_, events};

    ::testing::internal::CaptureStderr();
    auto result = correction_apply(state, "Das ist gur", c.corrected, services);
    std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, (Json{{"changed", true},
                             {"learned_words", c.learned},
                             {"clipboard_ok", c.clipboard_ok},
                             {"message", c.message}}))
        << c.what;
    EXPECT_EQ(handoff.texts, Words{c.corrected}) << c.what;
    // The direct writer must stay untouched when the handoff succeeds, and get the same text once
    // when it fails.
    EXPECT_EQ(clipboard.texts, c.handoff_fails ? Words{c.corrected} : Words{}) << c.what;
    EXPECT_EQ(stderr_text, c.handoff_fails ? "[correction] fernhand clipboard failed: fernhand "
                                             "exited 1: paste: error: clipboard busy — direkter "
                                             "Weg\n"
                                           : "")
        << c.what;
    // One event per changed pair, including the cases that learned nothing.
    ASSERT_EQ(events.sent().size(), 1u) << c.what;
    EXPECT_EQ(events.sent()[0], (std::pair<std::string, Json>{"profile:changed", nullptr}));
  }
}

TEST_F(CorrectionCommandsTest, RecordsLearnsRebuildsAndHides) {
  vocabulary({"Kubernetes"});
  window_->visible = true;
  Json result = apply("Kubernetis läuft", "Kubernetes läuft");
  // Empty because "Kubernetes" is in the vocabulary already. The rule below still appears, since
  // rules are rebuilt from the logged pair and do not need a newly learned word.
  EXPECT_EQ(result["learned_words"], Json::array());
  EXPECT_NE(root_.read_corrections().find("\"original\":\"Kubernetis läuft\""), std::string::npos);
  // The misheard side is stored in lower case, the replacement keeps its spelling; "läuft" is
  // equal on both sides and gives no rule.
  EXPECT_EQ(state_.rules(), (LearnedRules{{"kubernetis", "Kubernetes"}}));
  EXPECT_EQ(window_->calls, Words{"hide"});
  EXPECT_FALSE(state_.read_last_text().has_value());  // the last text is not touched
}

TEST_F(CorrectionCommandsTest, AnUnloggedCorrectionIsReportedAsSuch) {
  // A directory at the log's path makes both writing and reading it fail, while the profile and
  // the clipboard keep working.
  fs::create_directories(root_.corrections());
  Json result = apply("Das ist gur", "Das ist gut");
  EXPECT_EQ(result, (Json{{"changed", true},
                          {"learned_words", Json::array()},
                          {"clipboard_ok", true},
                          {"message",
                           "Korrektur nicht gespeichert · Im Clipboard — Strg+Z + "
                           "Strg+V im Ziel"}}));
  EXPECT_EQ(stderr_, "[correction] log failed: io: Is a directory\n");
  // The rebuild cannot read the log either: logged, the rules stay.
  EXPECT_NE(
      root_.log().find("[correction] learned rules could not be refreshed: io: Is a directory"),
      std::string::npos)
      << root_.log();
  // The event goes out even though neither the log nor the refresh succeeded.
  EXPECT_EQ(events_.sent().size(), 1u);

  // Now both clipboard ways fail as well: the message names the unsaved correction first, then the
  // clipboard.
  clipboard_.works = false;
  handoff_.error = PasteError::no_target();
  EXPECT_EQ(apply("Das ist gur", "Das ist gut")["message"],
            "Korrektur nicht gespeichert · Clipboard-Fehler, Text manuell kopieren");
}

TEST_F(CorrectionCommandsTest, WordsThatCouldNotBeStoredAreNotCalledLearned) {
  // A number in place of the word list makes learning fail, while the correction itself can still
  // be logged; hence no "Korrektur nicht gespeichert" below.
  root_.write_profile(R"({"user": "Anna", "vocabulary": 7})");
  Json result = apply("Das ist gur", "Das Kubernetes");
  EXPECT_EQ(result["learned_words"], Json::array());
  EXPECT_EQ(result["message"], "Lernen fehlgeschlagen · Im Clipboard — Strg+Z + Strg+V im Ziel");
  // The failed learning must leave the profile exactly as it was, including the value it could not
  // use.
  EXPECT_EQ(root_.read_profile(), R"({"user": "Anna", "vocabulary": 7})");

  clipboard_.works = false;
  handoff_.error = PasteError::no_target();
  EXPECT_EQ(apply("Das ist gur", "Das Kubernetes")["message"],
            "Lernen fehlgeschlagen · Clipboard-Fehler, Text manuell kopieren");
}

TEST_F(CorrectionCommandsTest, MissingFernhandFallsBackToTheDirectWay) {
  testutil::TempDir empty;
  // The real handoff instead of the fake, with its lookup pointed at an empty directory, so it
  // fails before there is a helper to start.
  FernhandClipboardHandoff fernhand(platform::system_process_spawner(), system_clock(), [&] {
    return locate_paste_helper(empty / "program", empty / "dev");
  });
  CorrectionServices services{fernhand, clipboard_, desktop_, events_};
  ::testing::internal::CaptureStderr();
  auto result = correction_apply(state_, "Das ist gur", "Das ist gut", services);
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ((*result)["clipboard_ok"], true);
  EXPECT_EQ((*result)["message"], "Im Clipboard — Strg+Z + Strg+V im Ziel");
  const fs::path program = empty / "program";
  // The error lists the places in the order tried: two names beside the program, then the
  // development binaries.
  EXPECT_EQ(stderr_text,
            "[correction] fernhand clipboard failed: fernhand helper not found (tried [\"" +
                (program / "fernhand").string() + "\", \"" +
                (program / "fernhand-x86_64-unknown-linux-gnu").string() + "\", \"" +
                (empty / "dev" / "binaries" / "fernhand-x86_64-unknown-linux-gnu").string() +
                "\"]) — direkter Weg\n");
  EXPECT_EQ(clipboard_.texts, Words{"Das ist gut"});
}

TEST_F(CorrectionCommandsTest, GetLastIsNullUntilTheFirstDictation) {
  EXPECT_EQ(*correction_get_last(state_), Json(nullptr));
  // The trailing blank must come back unchanged.
  state_.store_last_text("Hallo Welt ");
  EXPECT_EQ(*correction_get_last(state_), Json("Hallo Welt "));
}

class FailingWindow : public FakeAppWindow {
 public:
  Status<std::string> hide() override { return err(std::string("window is gone")); }
};

TEST_F(CorrectionCommandsTest, HideAnswersNullOrTheWindowsError) {
  // Hiding a hidden window is no error, and the call still reaches the window each time, as the
  // two recorded calls show.
  EXPECT_EQ(*correction_hide(desktop_), Json(nullptr));  // already hidden
  EXPECT_EQ(*correction_hide(desktop_), Json(nullptr));
  EXPECT_EQ(window_->calls, (Words{"hide", "hide"}));

  // A desktop without the correction window also answers null.
  FakeDesktop none;
  EXPECT_EQ(*correction_hide(none), Json(nullptr));

  FakeDesktop failing;
  failing.windows["correction"] = std::make_shared<FailingWindow>();
  auto failed = correction_hide(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Json("window is gone"));
  // correction_apply drops the same failure.
  CorrectionServices services{handoff_, clipboard_, failing, events_};
  // An unchanged pair is enough here, because the early return hides the window too.
  EXPECT_TRUE(correction_apply(state_, "a", "a", services).ok());
}

}  // namespace
}  // namespace talvero::engine
