// The settings view of talvero's own main page in headless Chromium with the real bridge, on a
// desktop of its own: a hotkey captured from keys pressed on the X server, the language and the
// overlay reach the settings file and take effect in the running program (the new hotkey
// records, the overlay window goes); the microphone test meters the pipe microphone's samples
// and holds its stream at the sound server only while its section is shown on a visible page.
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <thread>

#include "support/dictation_desk.h"
#include "support/overlay_page.h"
#include "support/xtest_keys.h"
#include "talvero/common/testing.h"

namespace talvero::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Ge;
using ::testing::Le;

constexpr auto kPageLimit = 90s;

// Streams that record from the sound server (the microphone test's, the recorder's).
int recording_streams(const PipeMicrophone& mic) {
  auto listed = fernhand_e2e::run_to_end({"/usr/bin/pactl", "list", "short", "source-outputs"},
                                         mic.client_env());
  if (listed.exit_code != 0) return -1;
  std::istringstream lines(listed.out);
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.empty() ? 0 : 1;
  return n;
}

// A 440 Hz sine of peak `amplitude` (of full scale), `ms` long.
Samples sine(double amplitude, int ms) {
  Samples out(static_cast<std::size_t>(ms) * 16);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(
        std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * i / 16000.0)));
  }
  return out;
}

// Plays `samples` into the microphone over and over until stopped.
class Player {
 public:
  Player(PipeMicrophone& mic, Samples samples)
      : thread_([this, &mic, samples = std::move(samples)] {
          while (playing_) mic.play(samples);
        }) {}
  ~Player() { stop(); }
  void stop() {
    playing_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> playing_{true};
  std::thread thread_;
};

class SettingsPageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_browser()) GTEST_SKIP() << "no node, chromium or playwright-core";
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "no xdotool";
    std::string why;
    desk_ = DictationDesk::open(dir_.path(), &why);
    if (!desk_) GTEST_SKIP() << why;
    const TestUserFolders& user = desk_->user();
    user.install_package("nvidia-gpu", Recognizer::kAnswersAtOnce);
    user.write_settings(Json{{"hotkey", kRecordHotkey}, {"startup_onboarding_done", true}});
    ASSERT_TRUE(desk_->start_talvero()) << "talvero did not start serving";
    events_ = desk_->talvero().events();
    ASSERT_EQ(desk_->talvero().wait_for_runtime_start(60s),
              (Json{{"ready", true}, {"error", nullptr}}))
        << user.session_log();
  }

  Json settings_file() const {
    auto value =
        parse_json_strict(testutil::read_file(desk_->user().data_root() / "config/settings.json"));
    return value ? *value : Json();
  }

  testutil::TempDir dir_;
  std::unique_ptr<DictationDesk> desk_;
  std::unique_ptr<testing::EventStream> events_;
};

TEST_F(SettingsPageE2e, HotkeyLanguageAndOverlayReachTheSettingsFileAndTakeEffect) {
  TalveroInstance& talvero = desk_->talvero();
  ASSERT_EQ(talvero.window_op("overlay", "state")["value"]["visible"], true);

  OverlayPage page(talvero.page_url("index.html"), {"change", desk_->x().display_name()},
                   "settings_page.cjs");
  auto seen = page.next_json(kPageLimit);
  ASSERT_TRUE(seen) << desk_->user().session_log();
  EXPECT_EQ((*seen)["refusal"], "Die linke Maustaste allein geht nicht. Nimm eine Taste dazu.");
  // The capture's own label, as the button shows it until the next load.
  EXPECT_EQ((*seen)["hotkey"], "STRG+F8");
  EXPECT_EQ((*seen)["language"], "Français");
  // The list scrolls by its arrows, without a scrollbar, under the pages' own security policy.
  EXPECT_EQ((*seen)["listScrollbar"], "none");
  EXPECT_EQ((*seen)["subSwitches"], 0) << "the overlay's sub-switches stay while it is off";
  EXPECT_EQ((*seen)["soundTest"], true);
  // The refused click wrote nothing; each change its own patch, the hotkey applied at once.
  const Json expected_calls = Json::parse(R"([
    {"cmd": "settings_patch", "args": {"patch": {"hotkey": "STRG+F8"}}, "ok": true},
    {"cmd": "hotkeys_apply", "args": {"recordHotkey": "STRG+F8", "correctHotkey": null}, "ok": true},
    {"cmd": "settings_patch", "args": {"patch": {"language": "French"}}, "ok": true},
    {"cmd": "sound_test", "args": {"outputLabel": null}, "ok": true, "value": null},
    {"cmd": "settings_patch", "args": {"patch": {"overlay_enabled": false}}, "ok": true}])");
  Json calls = (*seen)["calls"];
  for (auto& call : calls) {
    if (call["cmd"] != "sound_test") call.erase("value");
  }
  EXPECT_EQ(calls, expected_calls);

  const Json settings = settings_file();
  EXPECT_EQ(settings["hotkey"], "STRG+F8") << settings;
  EXPECT_EQ(settings["language"], "French");
  EXPECT_EQ(settings["overlay_enabled"], false);
  EXPECT_EQ(settings["startup_onboarding_done"], true) << "a patch lost another setting";
  EXPECT_EQ(talvero.window_op("overlay", "state")["value"]["visible"], false);

  // The running engine listens to the new hotkey.
  press_keys(desk_->x().display(), {XK_Control_L, XK_F8}, true);
  auto state = next_event(*events_, "runtime:state", 20s);
  if (state) desk_->mic().play(silence_ms(600));
  press_keys(desk_->x().display(), {XK_Control_L, XK_F8}, false);
  ASSERT_TRUE(state) << desk_->user().session_log();
  EXPECT_EQ((*state)["payload"]["state"], "recording");
  EXPECT_EQ(desk_->target_says(60s),
            "pasted " + std::to_string(std::string("fake transcript").size()))
      << desk_->user().session_log();
  EXPECT_EQ(talvero.quit(20s), 0);
}

TEST_F(SettingsPageE2e, TheMicrophoneTestMetersThePipeAndRecordsOnlyWhileItsSectionIsShown) {
  PipeMicrophone& mic = desk_->mic();
  const int idle = recording_streams(mic);
  ASSERT_GE(idle, 0) << "pactl cannot list the server's streams";
  // 0.16 of full scale fills half the meter (the square root, times 1.25).
  Player player(mic, sine(0.16, 500));
  const fs::path gates = dir_.path() / "gates";
  fs::create_directories(gates);
  auto open_gate = [&](const char* name) { testutil::write_file(gates / name, ""); };
  auto streams_become = [&](int n) {
    return testutil::eventually([&] { return recording_streams(mic) == n; }, 10s);
  };

  OverlayPage page(desk_->talvero().page_url("index.html"), {"mic", gates.string()},
                   "settings_page.cjs");
  ASSERT_EQ(page.next_line(kPageLimit), "shown");
  EXPECT_TRUE(streams_become(idle + 1)) << "the microphone test opened no stream";
  open_gate("shown");
  auto meter = page.next_json(kPageLimit);
  player.stop();
  ASSERT_TRUE(meter) << "the meter never moved";
  EXPECT_THAT((*meter)["meter"].get<int>(), AllOf(Ge(45), Le(55)));

  ASSERT_EQ(page.next_line(kPageLimit), "hidden");
  EXPECT_TRUE(streams_become(idle)) << "the hidden page kept the microphone open";
  open_gate("hidden");
  ASSERT_EQ(page.next_line(kPageLimit), "visible");
  EXPECT_TRUE(streams_become(idle + 1)) << "the shown page did not reopen the microphone";
  open_gate("visible");
  ASSERT_EQ(page.next_line(kPageLimit), "left");
  EXPECT_TRUE(streams_become(idle)) << "leaving the section kept the microphone open";
  open_gate("left");
  EXPECT_EQ(desk_->talvero().quit(20s), 0);
}

// A settings file that cannot be read is set aside from the main window's notice, which names
// it: it goes beside itself under a name that says so, an earlier one stays, the page shows the
// defaults, and the next change starts a new file.
TEST_F(SettingsPageE2e, AnUnreadableSettingsFileIsSetAsideFromTheNotice) {
  const fs::path config = desk_->user().data_root() / "config";
  const fs::path earlier = config / "settings.unreadable-20250304T050607Z.json";
  testutil::write_file(earlier, "earlier");
  testutil::write_file(config / "settings.json", "{\"hotkey\": ");

  OverlayPage page(desk_->talvero().page_url("index.html"), {"aside"}, "settings_page.cjs");
  auto seen = page.next_json(kPageLimit);
  ASSERT_TRUE(seen) << desk_->user().session_log();
  EXPECT_EQ((*seen)["notice"], "Die Einstellungen konnten nicht geladen werden: " +
                                   (config / "settings.json").string() +
                                   ". Änderungen werden nicht gespeichert.");
  ASSERT_EQ((*seen)["setAside"]["ok"], true) << *seen;
  const fs::path aside = (*seen)["setAside"]["value"].get<std::string>();
  EXPECT_EQ(aside.parent_path(), config);
  EXPECT_THAT(
      aside.filename().string(),
      ::testing::MatchesRegex(R"(settings\.unreadable-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\.json)"));
  EXPECT_EQ(testutil::read_file(aside), "{\"hotkey\": ");
  EXPECT_EQ(testutil::read_file(earlier), "earlier");
  EXPECT_EQ((*seen)["alerts"], 0);
  EXPECT_EQ((*seen)["hotkey"], "STRG+WIN");
  EXPECT_EQ((*seen)["language"], "English");
  EXPECT_EQ((*seen)["patch"]["ok"], true) << *seen;
  EXPECT_EQ(settings_file()["language"], "French");
  EXPECT_FALSE(settings_file().contains("hotkey"));
  EXPECT_THAT(desk_->user().session_log(),
              ::testing::HasSubstr("[settings] unreadable file kept aside as " + aside.string()));
  EXPECT_EQ(desk_->talvero().quit(20s), 0);
}

}  // namespace
}  // namespace talvero::e2e
