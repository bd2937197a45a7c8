// DictationDesk: everything a real dictation with talvero needs, private to one test: an X
// server with openbox (or another window manager), a paste target in front that reports what it
// receives, a pipe microphone, the test user's folders, and talvero started on that desktop. The
// record hotkey is the setting `kRecordHotkey`, pressed through XTest.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipe_microphone.h"
#include "talvero_instance.h"
#include "test_user_folders.h"
#include "tone_audio.h"
#include "x_session.h"

namespace talvero::e2e {

inline constexpr const char* kRecordHotkey = "ctrl+f9";

class DictationDesk {
 public:
  // Brings up the desktop, the microphone and the paste target in `dir`; nullptr with `*why`
  // set when a part does not come up.
  static std::unique_ptr<DictationDesk> open(
      const std::filesystem::path& dir, std::string* why,
      fernhand_e2e::WindowManager window_manager = fernhand_e2e::WindowManager::kOpenbox);
  ~DictationDesk();

  // Lay out the package and settings here before `start_talvero`.
  const TestUserFolders& user() const { return user_; }
  // Starts talvero (the build's, or `program`) with the folders, the display, the microphone
  // and `extra_env` ("NAME=value"); false when it does not serve.
  bool start_talvero(const std::string& program = "",
                     const std::vector<std::string>& extra_env = {});
  TalveroInstance& talvero() { return *talvero_; }

  // talvero on the desktop backend instead (TALVERO_SHELL unset, the display set), with `args`:
  // its process, whose output the test reads only when `capture` is set. It has no bridge for
  // the test; its session log and its windows on the display tell what it does.
  std::unique_ptr<fernhand_e2e::Process> start_talvero_on_desktop(
      const std::vector<std::string>& args = {"--background"}, bool capture = false);
  // Holds the record hotkey until the recorder opens (its log line) and its stream runs in the
  // sound server, plays `audio` into the microphone and lets the hotkey go. False (hotkey let go)
  // when no recording began.
  bool dictate_watching_the_log(const Samples& audio);

  fernhand_e2e::XSession& x() { return *x_; }
  PipeMicrophone& mic() { return *mic_; }
  Window target() const { return target_.top; }
  // The target's next report ("pasted <bytes>"), or nullopt after `limit`.
  std::optional<std::string> target_says(std::chrono::milliseconds limit);
  // What the target received with its last paste.
  std::string pasted() const;

  // Holds the record hotkey, waits for "runtime:state" recording on `events`, plays `audio`
  // into the microphone and lets the hotkey go. False (hotkey let go) when no recording began;
  // `first_state` gets the payload of the state that came instead (null when none came).
  bool dictate(testing::EventStream& events, const Samples& audio, Json* first_state = nullptr);

 private:
  explicit DictationDesk(const std::filesystem::path& dir);
  void hold_hotkey(bool down);

  std::filesystem::path dir_;
  TestUserFolders user_;
  std::unique_ptr<fernhand_e2e::XSession> x_;
  std::unique_ptr<PipeMicrophone> mic_;
  std::unique_ptr<fernhand_e2e::Process> target_process_;
  fernhand_e2e::TargetWindows target_;
  std::unique_ptr<TalveroInstance> talvero_;
};

}  // namespace talvero::e2e
