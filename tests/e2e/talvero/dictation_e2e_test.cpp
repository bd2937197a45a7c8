// talvero dictating for real on a desktop of its own: openbox on Xvfb, a paste target in front,
// a pipe microphone that plays tone-code speech, the package's sidecar hearing the tones. The
// record hotkey is held and let go through XTest; the text must land in the target with the
// learned replacement applied, in the history, and in "runtime:transcript" on the bridge. The
// CPU profile gets its text the streamed way, the GPU profile from the whole recording. The
// overlay page and the main page's status card, open in headless Chromium meanwhile, follow the
// dictation's states. And the faults of the road: a microphone pulled out, a full disk under the
// history, a quit while a paste runs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>

#include "support/dictation_desk.h"
#include "support/overlay_page.h"
#include "talvero/common/small_disk.h"
#include "talvero/common/testing.h"

// Xlib's macros (None, Bool, ...) last, after gtest's templates.
#include <X11/Xlib.h>

namespace talvero::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kModelReadyLimit = 60s;
constexpr auto kTextLimit = 60s;

// What the learned rule turns the recognised text into ("Grüße" becomes "Grüsse").
const std::string kWritten = "Guten Morgen. Heute ist ein Test und Grüsse. Hallo Welt.";

// Two sentences, a long pause, a third. The streaming watcher searches from 3 s into a
// recording on, so it cuts in the long pause; the final window reaches back into the short
// pause, so both texts hold the second sentence and join on it. Only words of at most 380 ms:
// the CPU profile records at the device's rate, and its resampling of each chunk on its own
// makes a recording about 1 % shorter, which a longer tone no longer survives.
Samples speech() {
  return concat({silence_ms(200), tone_code("Guten Morgen. Heute ist ein Test und Grüße."),
                 silence_ms(1200), tone_code("Hallo Welt."), silence_ms(800)});
}

Json last_json_line(const std::string& lines) {
  std::istringstream in(lines);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  auto value = parse_json_strict(last);
  return value ? *value : Json();
}

// Another client holding the keyboard, as a window manager's move or a screen locker does.
class KeyboardHeldElsewhere {
 public:
  explicit KeyboardHeldElsewhere(const std::string& display)
      : display_(XOpenDisplay(display.c_str())) {
    held_ = display_ != nullptr &&
            XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                          GrabModeAsync, CurrentTime) == GrabSuccess;
    if (display_) XSync(display_, False);
  }
  ~KeyboardHeldElsewhere() {
    if (!display_) return;
    if (held_) XUngrabKeyboard(display_, CurrentTime);
    XCloseDisplay(display_);
  }
  KeyboardHeldElsewhere(const KeyboardHeldElsewhere&) = delete;
  KeyboardHeldElsewhere& operator=(const KeyboardHeldElsewhere&) = delete;
  bool held() const { return held_; }

 private:
  Display* display_;
  bool held_ = false;
};

class DesktopE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desk_ = DictationDesk::open(dir_.path(), &why);
    if (!desk_) GTEST_SKIP() << why;
  }

  // Installs the package, the hotkey setting and the learned correction, starts talvero (with
  // `extra_env`) and waits for the model.
  void start(std::string_view profile, Recognizer recognizer, const std::string& program = "",
             const std::vector<std::string>& extra_env = {}) {
    const TestUserFolders& user = desk_->user();
    user.install_package(profile, recognizer);
    user.write_settings(Json{{"hotkey", kRecordHotkey}});
    user.add_learned_correction("Viele Grüße an dich", "Viele Grüsse an dich", "Grüsse");
    ASSERT_TRUE(desk_->start_talvero(program, extra_env)) << "talvero did not start serving";
    events_ = desk_->talvero().events();
    ASSERT_EQ(desk_->talvero().wait_for_runtime_start(kModelReadyLimit),
              (Json{{"ready", true}, {"error", nullptr}}))
        << desk_->user().session_log();
  }

  testutil::TempDir dir_;
  std::unique_ptr<DictationDesk> desk_;
  std::unique_ptr<testing::EventStream> events_;
};

struct ProfileCase {
  const char* profile;
  bool streamed;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.profile; }

class DictationE2e : public DesktopE2e, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(DictationE2e, TheHeldHotkeyPutsTheTextWithTheLearnedReplacementIntoTheTarget) {
  const ProfileCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.profile, Recognizer::kToneCode));
  const Samples audio = speech();
  ASSERT_FALSE(audio.empty()) << "tone_wav.py failed";

  ASSERT_TRUE(desk_->dictate(*events_, audio)) << "no recording began";
  auto transcript = next_event(*events_, "runtime:transcript", kTextLimit);
  ASSERT_TRUE(transcript) << desk_->user().session_log();
  const Json& event = (*transcript)["payload"];
  EXPECT_EQ(event["text"], kWritten) << desk_->user().session_log();
  EXPECT_EQ(event["paste_ok"], true) << event["paste_detail"];
  EXPECT_TRUE(event["target_hwnd"].is_number_integer()) << event;

  EXPECT_EQ(desk_->target_says(10s), "pasted " + std::to_string(kWritten.size()));
  EXPECT_EQ(desk_->pasted(), kWritten);
  const Json history = last_json_line(desk_->user().transcripts());
  EXPECT_EQ(history["text"], kWritten);
  EXPECT_EQ(history["lang"], c.streamed ? "" : "German");

  const std::string log = desk_->user().session_log();
  EXPECT_THAT(log, HasSubstr("[runtime] nachbearbeitung ersetzt=Grüße→Grüsse"));
  // The sidecar names every request it answered in the session log.
  if (c.streamed) {
    EXPECT_THAT(log, HasSubstr(" transcribe_window ok in "));
    EXPECT_THAT(log, HasSubstr(" finish_text ok in "));
    EXPECT_THAT(log, Not(HasSubstr(" transcribe ok in ")));
    EXPECT_THAT(log, HasSubstr("[runtime] streaming fenster="));
  } else {
    EXPECT_THAT(log, HasSubstr(" transcribe ok in "));
    EXPECT_THAT(log, Not(HasSubstr(" transcribe_window ")));
    EXPECT_THAT(log, Not(HasSubstr(" finish_text ")));
  }
  EXPECT_EQ(desk_->talvero().quit(20s), 0);
}

// The install rules' tree, outside the build tree: the program finds its recognizer script and
// fernhand there alone (the build tree's fallbacks hold only for a program inside it).
// Another client holds the keyboard all through the dictation, as a window manager's move or a
// screen locker does: keys sent then would reach it and never the target.
TEST_F(DesktopE2e, ADictationWhileAnotherClientHoldsTheKeyboardFailsAndTellsTheUser) {
  ASSERT_NO_FATAL_FAILURE(start("nvidia-gpu", Recognizer::kToneCode));
  KeyboardHeldElsewhere held(desk_->x().display_name());
  ASSERT_TRUE(held.held());

  ASSERT_TRUE(desk_->dictate(*events_, speech())) << "no recording began";
  auto transcript = next_event(*events_, "runtime:transcript", kTextLimit);
  ASSERT_TRUE(transcript) << desk_->user().session_log();
  const Json& event = (*transcript)["payload"];
  EXPECT_EQ(event["text"], kWritten);
  EXPECT_EQ(event["paste_ok"], false);
  EXPECT_THAT(event["paste_detail"].get<std::string>(),
              HasSubstr("paste: error: keyboard held by another client"));
  auto done = next_event(*events_, "runtime:state", 10s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["message"], "Text erkannt, aber Einfügen ist fehlgeschlagen.");

  // The text waits on the clipboard and in the history for the user to paste it by hand.
  fernhand_e2e::Process clip({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, desk_->x().env());
  std::string out, err;
  EXPECT_TRUE(clip.read_to_eof(&out, &err, 10s));
  EXPECT_EQ(out, kWritten) << err;
  EXPECT_EQ(last_json_line(desk_->user().transcripts())["text"], kWritten);
  const std::string log = desk_->user().session_log();
  EXPECT_THAT(log, HasSubstr("[runtime] paste FAIL: "));
  EXPECT_THAT(log, Not(HasSubstr("paste OK")));
}

TEST_F(DesktopE2e, AnInstalledTalveroFindsItsSidecarAndItsPasteHelper) {
  const std::filesystem::path prefix = dir_ / "installed";
  auto installed = fernhand_e2e::run_to_end(
      {CMAKE_COMMAND, "--install", std::getenv("TALVERO_BUILD_DIR"), "--prefix", prefix.string()},
      {}, std::chrono::milliseconds(120000));
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const std::filesystem::path program = prefix / "lib/talvero/talvero";
  ASSERT_TRUE(
      std::filesystem::exists(prefix / "lib/talvero/resources/python/transcribe_sidecar.py"));
  ASSERT_TRUE(std::filesystem::exists(prefix / "lib/talvero/fernhand"));
  EXPECT_EQ(std::filesystem::read_symlink(prefix / "bin/talvero"), "../lib/talvero/talvero");

  ASSERT_NO_FATAL_FAILURE(start("nvidia-gpu", Recognizer::kToneCode, program.string()));
  ASSERT_TRUE(desk_->dictate(*events_, speech())) << "no recording began";
  auto transcript = next_event(*events_, "runtime:transcript", kTextLimit);
  ASSERT_TRUE(transcript) << desk_->user().session_log();
  EXPECT_EQ((*transcript)["payload"]["text"], kWritten) << desk_->user().session_log();
  EXPECT_EQ((*transcript)["payload"]["paste_ok"], true) << (*transcript)["payload"];
  EXPECT_EQ(desk_->talvero().quit(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, DictationE2e,
                         ::testing::Values(ProfileCase{"nvidia-gpu", false},
                                           ProfileCase{"cpu", true}),
                         [](const auto& info) {
                           return std::string(info.param.streamed ? "CpuStreamed"
                                                                  : "NvidiaGpuWhole");
                         });

TEST_F(DesktopE2e, TheOverlayPageFollowsADictationFromRecordingBackToIdle) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  ASSERT_NO_FATAL_FAILURE(start("nvidia-gpu", Recognizer::kAnswersAtOnce));
  OverlayPage page(desk_->talvero().page_url("overlay.html"), {"states"});
  ASSERT_EQ(page.next_line(60s), "ready");

  ASSERT_TRUE(desk_->dictate(*events_, silence_ms(600)));
  auto seen = page.next_json(kTextLimit);
  ASSERT_TRUE(seen) << "the page did not go back to idle";
  const Json& states = (*seen)["states"];
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "recording");
  EXPECT_EQ(states.back(), "idle");
  EXPECT_EQ(desk_->target_says(10s),
            "pasted " + std::to_string(std::string("fake transcript").size()));
}

TEST_F(DesktopE2e, TheMainPageMovesBetweenItsViewsAndItsStatusCardFollowsADictation) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  ASSERT_NO_FATAL_FAILURE(start("nvidia-gpu", Recognizer::kAnswersAtOnce));
  {
    OverlayPage page(desk_->talvero().page_url("index.html"), {"views"}, "main_page.cjs");
    auto seen = page.next_json(60s);
    ASSERT_TRUE(seen) << "the main page did not get ready";
    EXPECT_EQ((*seen)["card"], "Bereit");
    const Json expected = Json::parse(R"([
      {"nav": "Verlauf", "active": "Verlauf", "heading": "Verlauf"},
      {"nav": "Wörterbuch", "active": "Wörterbuch", "heading": "Wörterbuch"},
      {"nav": "Einstellungen", "active": "Einstellungen", "heading": "Einstellungen"},
      {"nav": "Start", "active": "Start", "heading": "Willkommen"}])");
    EXPECT_EQ((*seen)["views"], expected);
  }
  OverlayPage page(desk_->talvero().page_url("index.html"), {"states"}, "main_page.cjs");
  ASSERT_EQ(page.next_line(60s), "ready");
  ASSERT_TRUE(desk_->dictate(*events_, silence_ms(600)));
  auto seen = page.next_json(kTextLimit);
  ASSERT_TRUE(seen) << "the status card did not go back to idle";
  const Json& states = (*seen)["states"];
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "recording");
  EXPECT_EQ(states.back(), "idle");
}

TEST_F(DesktopE2e, ADictationShowsInTheHistoryViewWhereItsCorrectionsAndANewTermReachTheFiles) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  ASSERT_NO_FATAL_FAILURE(start("nvidia-gpu", Recognizer::kAnswersAtOnce));
  // The first correction ends in a line feed (Shift+Enter): the second must still find the entry.
  OverlayPage page(
      desk_->talvero().page_url("index.html"),
      {"history", "fake transcript", "fake Transkript\n", "Fake Transkript", "Kubernetes"},
      "main_page.cjs");
  ASSERT_EQ(page.next_line(60s), "ready");
  ASSERT_TRUE(desk_->dictate(*events_, silence_ms(600)));
  auto seen = page.next_json(kTextLimit);
  ASSERT_TRUE(seen) << desk_->user().session_log();
  EXPECT_EQ((*seen)["saves"], (Json{"saved", "saved"}));

  EXPECT_EQ(last_json_line(desk_->user().transcripts())["text"], "Fake Transkript");
  const std::filesystem::path root = desk_->user().data_root();
  const Json correction = last_json_line(testutil::read_file(root / "logs/corrections.jsonl"));
  EXPECT_EQ(correction["corrected"], "Fake Transkript") << correction;
  auto profile = parse_json_strict(testutil::read_file(root / "config/profile.json"));
  ASSERT_TRUE(profile);
  EXPECT_THAT((*profile)["vocabulary"].dump(), HasSubstr(R"("Kubernetes")"));
  EXPECT_THAT((*profile)["vocabulary"].dump(), HasSubstr(R"("Transkript")"));
}

// The chosen microphone pulled out, with only the speaker's monitor left as the server's
// default: nothing records what the speakers play (the start cue, pasted back as a text); the
// user is told that the microphone could not be started, and the list no longer offers it.
TEST_F(DesktopE2e, APulledOutMicrophoneRecordsNoMonitorAndTellsTheUser) {
  ASSERT_NO_FATAL_FAILURE(start("nvidia-gpu", Recognizer::kAnswersAtOnce));
  const Json listed = desk_->talvero().invoke("audio_input_devices");
  ASSERT_EQ(listed["value"].size(), 1u) << listed;
  const std::string label = listed["value"][0]["label"];
  desk_->user().write_settings(Json{{"hotkey", kRecordHotkey}, {"mic_label", label}});
  ASSERT_TRUE(desk_->mic().unplug());
  EXPECT_EQ(desk_->talvero().invoke("audio_input_devices"),
            (Json{{"ok", true}, {"value", Json::array()}}));

  Json state;
  EXPECT_FALSE(desk_->dictate(*events_, silence_ms(600), &state)) << "a recording began";
  EXPECT_EQ(state,
            (Json{{"state", "idle"}, {"message", "Mikrofon konnte nicht gestartet werden."}}));
  const std::string log = desk_->user().session_log();
  EXPECT_THAT(log, HasSubstr("[audio] mic hint \"" + label + "\" not matched"));
  EXPECT_THAT(log, HasSubstr("[runtime] audio start failed: no default input device"));
  EXPECT_EQ(desk_->talvero().quit(20s), 0);
}

// The overlay page's and the main page's view of a press that ends without a text, open in
// headless Chromium before the press.
class PressMessagePages {
 public:
  explicit PressMessagePages(TalveroInstance& talvero)
      : overlay_(talvero.page_url("overlay.html"), {"message"}),
        main_(talvero.page_url("index.html"), {"notice"}, "main_page.cjs") {}
  bool ready() { return overlay_.next_line(60s) == "ready" && main_.next_line(60s) == "ready"; }
  // {"message", "grown"} once the overlay shows its message in a window grown for it.
  std::optional<Json> overlay_message() { return overlay_.next_json(30s); }
  // {"ended"} once the message is gone and the window asked back to its size.
  std::optional<Json> overlay_end() { return overlay_.next_json(30s); }
  // {"card", "notice"} once the status card shows the message.
  std::optional<Json> main_notice() { return main_.next_json(30s); }

 private:
  OverlayPage overlay_;
  OverlayPage main_;
};

Json overlay_size(TalveroInstance& talvero) {
  return talvero.window_op("overlay", "state")["value"]["size"];
}

// With its microphone gone a press records nothing; the overlay says why beside its pill, in a
// window grown for the text, for a few seconds and back to its size, and the main window's
// status card says it too.
TEST_F(DesktopE2e, APressWithoutAMicrophoneSaysSoBesideTheOverlaysPillAndInTheMainWindow) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  ASSERT_NO_FATAL_FAILURE(start("nvidia-gpu", Recognizer::kAnswersAtOnce));
  const Json listed = desk_->talvero().invoke("audio_input_devices");
  ASSERT_EQ(listed["value"].size(), 1u) << listed;
  desk_->user().write_settings(
      Json{{"hotkey", kRecordHotkey}, {"mic_label", listed["value"][0]["label"]}});
  const Json rest_size = overlay_size(desk_->talvero());
  PressMessagePages pages(desk_->talvero());
  ASSERT_TRUE(pages.ready());
  ASSERT_TRUE(desk_->mic().unplug());

  EXPECT_FALSE(desk_->dictate(*events_, silence_ms(600))) << "a recording began";
  const std::string said = "Mikrofon konnte nicht gestartet werden.";
  auto shown = pages.overlay_message();
  ASSERT_TRUE(shown) << desk_->user().session_log();
  EXPECT_EQ((*shown)["message"], said);
  EXPECT_EQ((*shown)["grown"], (Json{{"side", "right"}}));
  const Json grown = overlay_size(desk_->talvero());
  EXPECT_GT(grown["width"].get<int>(), rest_size["width"].get<int>() + 100) << grown;
  EXPECT_EQ(desk_->talvero().window_op("overlay", "state")["value"]["visible"], true);
  auto card = pages.main_notice();
  ASSERT_TRUE(card);
  EXPECT_EQ(*card, (Json{{"card", "Bereit"}, {"notice", said}}));

  auto ended = pages.overlay_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["ended"], true);
  EXPECT_EQ(overlay_size(desk_->talvero()), rest_size);
  EXPECT_EQ(desk_->talvero().quit(20s), 0);
}

// A press let go within a quarter of a second: the overlay and the main window say so.
TEST_F(DesktopE2e, APressTooShortToTranscribeSaysSo) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  ASSERT_NO_FATAL_FAILURE(start("nvidia-gpu", Recognizer::kAnswersAtOnce));
  PressMessagePages pages(desk_->talvero());
  ASSERT_TRUE(pages.ready());

  ASSERT_TRUE(desk_->dictate(*events_, silence_ms(60))) << "no recording began";
  auto shown = pages.overlay_message();
  ASSERT_TRUE(shown) << desk_->user().session_log();
  EXPECT_EQ((*shown)["message"], "Aufnahme war zu kurz.");
  auto card = pages.main_notice();
  ASSERT_TRUE(card);
  EXPECT_EQ(*card, (Json{{"card", "Bereit"}, {"notice", "Aufnahme war zu kurz."}}));
  EXPECT_EQ(desk_->talvero().quit(20s), 0);
}

// A press while the model still loads (the sidecar answers "not ready" for minutes) is refused
// and told: "loading" with the loading text, in the overlay and in the main window.
TEST_F(DesktopE2e, APressWhileTheModelLoadsSaysSoWithTheLoadingText) {
  if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
  const TestUserFolders& user = desk_->user();
  user.install_package("nvidia-gpu", Recognizer::kAnswersAtOnce);
  user.write_settings(Json{{"hotkey", kRecordHotkey}});
  std::string plan;
  for (int i = 0; i < 600; ++i) plan += "answer {\"ready\": false}\n";
  testutil::write_file(dir_ / "sidecar-plan", plan);
  ASSERT_TRUE(
      desk_->start_talvero("", {"TALVERO_FAKE_SIDECAR_PLAN=" + (dir_ / "sidecar-plan").string()}));
  events_ = desk_->talvero().events();
  ASSERT_TRUE(next_event(*events_, "runtime:loading", 60s)) << user.session_log();
  PressMessagePages pages(desk_->talvero());
  ASSERT_TRUE(pages.ready());

  const std::string said = "Talvero macht sich bereit.";
  Json state;
  EXPECT_FALSE(desk_->dictate(*events_, silence_ms(600), &state)) << "a recording began";
  EXPECT_EQ(state, (Json{{"state", "loading"}, {"message", said}}));
  auto shown = pages.overlay_message();
  ASSERT_TRUE(shown) << user.session_log();
  EXPECT_EQ((*shown)["message"], said);
  auto card = pages.main_notice();
  ASSERT_TRUE(card);
  EXPECT_EQ(*card, (Json{{"card", "Startet"}, {"notice", said}}));
  EXPECT_THAT(user.session_log(), HasSubstr("[runtime] press ignored — model still loading"));
  EXPECT_EQ(desk_->talvero().quit(20s), 0);
}

// Takes every free byte of `disk`: a file that grows past its last page finds no room.
void fill(const testutil::SmallDisk& disk) {
  const int fd =
      ::open((disk.folder() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, "x", 1) == 1) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}
void make_room(const testutil::SmallDisk& disk) {
  std::filesystem::remove(disk.folder() / "filler");
}

// History lines dated today (the retention at start keeps them) filling `bytes` exactly.
std::string history_of(std::size_t bytes) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &utc);
  auto line = [&](std::size_t text) {
    return R"({"ts":")" + std::string(ts) + R"(","text":")" + std::string(text, 'w') +
           R"(","lang":"de","duration_s":1.5})" + "\n";
  };
  const std::size_t frame = line(0).size();
  std::string history;
  while (bytes - history.size() >= 2 * (frame + 200)) history += line(200);
  return history + line(bytes - history.size() - frame);
}

// The history on a disk that is full but for 40 bytes of its last page: a dictation still
// pastes, its line is not written at all (no torn line), the failure is logged and the user
// told, and once there is room again the next dictation's line is written whole on a line of
// its own.
TEST_F(DesktopE2e, AHistoryAppendOnAFullDiskLeavesNoTornLine) {
  testutil::SmallDisk disk(dir_ / "small-disk", 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs to mount here: " << disk.why();
  const std::filesystem::path logs = desk_->user().data_root() / "logs";
  std::filesystem::create_directories(logs);
  const std::string before = history_of(20 * 4096 - 40);
  testutil::write_file(dir_ / "small-disk/transcripts.jsonl", before);
  std::filesystem::create_symlink(dir_ / "small-disk/transcripts.jsonl",
                                  logs / "transcripts.jsonl");
  ASSERT_NO_FATAL_FAILURE(start("nvidia-gpu", Recognizer::kAnswersAtOnce));
  ASSERT_NO_FATAL_FAILURE(fill(disk));
  std::optional<PressMessagePages> pages;
  if (have_browser()) {
    pages.emplace(desk_->talvero());
    ASSERT_TRUE(pages->ready());
  }

  ASSERT_TRUE(desk_->dictate(*events_, silence_ms(600))) << "no recording began";
  auto full = next_event(*events_, "runtime:transcript", kTextLimit);
  ASSERT_TRUE(full) << desk_->user().session_log();
  EXPECT_EQ((*full)["payload"]["paste_ok"], true) << (*full)["payload"];
  EXPECT_TRUE(desk_->target_says(10s));
  EXPECT_EQ(desk_->user().transcripts(), before);
  EXPECT_THAT(desk_->user().session_log(),
              HasSubstr("[runtime] history append failed: io: No space left on device"));
  // The user is told where they look, not only in the session log.
  const std::string said = "Text eingefügt, aber nicht im Verlauf gespeichert.";
  auto idle = next_event(*events_, "runtime:state", 10s);
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["payload"], (Json{{"state", "idle"}, {"message", said}}));
  if (pages) {
    auto shown = pages->overlay_message();
    ASSERT_TRUE(shown) << desk_->user().session_log();
    EXPECT_EQ((*shown)["message"], said);
    auto card = pages->main_notice();
    ASSERT_TRUE(card);
    EXPECT_EQ((*card)["notice"], said);
  }

  make_room(disk);
  ASSERT_TRUE(desk_->dictate(*events_, silence_ms(600))) << "no recording began";
  auto roomy = next_event(*events_, "runtime:transcript", kTextLimit);
  ASSERT_TRUE(roomy) << desk_->user().session_log();
  const std::string after = desk_->user().transcripts();
  ASSERT_EQ(after.substr(0, before.size()), before);
  const std::string added = after.substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_EQ(last_json_line(added)["text"], (*roomy)["payload"]["text"]) << added;
  auto stored = next_event(*events_, "runtime:state", 10s);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["payload"], (Json{{"state", "idle"}, {"message", nullptr}}));
  EXPECT_EQ(desk_->talvero().quit(20s), 0);
}

// Quitting while a paste runs (fernhand waits for a keyboard that another client holds), here
// by the hang-up that an ended session sends, leaves neither the dictated text nor the
// recording in the temporary folder, and the program ends as a quit does.
TEST_F(DesktopE2e, AQuitDuringAPasteLeavesNoTemporaryFileBehind) {
  const std::filesystem::path tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  ASSERT_NO_FATAL_FAILURE(
      start("nvidia-gpu", Recognizer::kAnswersAtOnce, "", {"TMPDIR=" + tmp.string()}));
  KeyboardHeldElsewhere held(desk_->x().display_name());
  ASSERT_TRUE(held.held());
  // The files below it: the program's private folder and its own folder in it hold them.
  auto files_below = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp)) {
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    return names;
  };
  auto paste_text = [&] {
    for (const auto& name : files_below()) {
      if (name.starts_with("talvero-paste-")) return true;
    }
    return false;
  };

  ASSERT_TRUE(desk_->dictate(*events_, silence_ms(600))) << "no recording began";
  ASSERT_TRUE(testutil::eventually(paste_text, 30s)) << desk_->user().session_log();
  ASSERT_EQ(::kill(desk_->talvero().pid(), SIGHUP), 0);
  EXPECT_TRUE(
      testutil::eventually([&] { return testutil::process_gone(desk_->talvero().pid()); }, 20s));
  EXPECT_THAT(desk_->user().session_log(), HasSubstr("SIGHUP received, quitting"));
  EXPECT_EQ(files_below(), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvero::e2e
