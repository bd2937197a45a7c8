/*
 * Sets up a desktop for a dictation test and drives it from hotkey to pasted text. Opening brings
 * up the X session, then the pipe microphone, then a paste target that takes the focus; talvero
 * starts afterwards, with the environments of both. A dictation holds the hotkey, plays audio once
 * recording is confirmed, and releases the keys. The outcome is read from the paste target,
 * through its output line or its file.
 */
#include "dictation_desk.h"

#include <X11/keysym.h>

#include <thread>

#include "talvero/common/testing.h"
#include "xtest_keys.h"

namespace talvero::e2e {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keys of kRecordHotkey.
const std::vector<KeySym> kRecordKeys = {XK_Control_L, XK_F9};

// The recorder names its device each time it opens.
constexpr std::string_view kRecorderOpened = "[audio] using input device: ";

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

DictationDesk::DictationDesk(const fs::path& dir) : dir_(dir), user_(dir / "user") {}

DictationDesk::~DictationDesk() = default;

std::unique_ptr<DictationDesk> DictationDesk::open(const fs::path& dir, std::string* why,
                                                   fernhand_e2e::WindowManager window_manager) {
  // Every early return below destroys the half-built desk, and with it whatever has already
  // started.
  std::unique_ptr<DictationDesk> desk(new DictationDesk(dir));
  desk->x_ = fernhand_e2e::XSession::start(window_manager, why);
  if (!desk->x_) return nullptr;
  fs::create_directories(dir / "mic");
  desk->mic_ = std::make_unique<PipeMicrophone>(dir / "mic");
  if (!desk->mic_->ready()) {
    *why = desk->mic_->why();
    return nullptr;
  }
  desk->target_process_ = std::make_unique<fernhand_e2e::Process>(
      std::vector<std::string>{PASTE_TARGET_BINARY, "--out", (dir / "pasted").string(),
                               "--take-focus"},
      desk->x_->env());
  auto ready = desk->target_process_->read_line(10s);
  auto windows = ready ? fernhand_e2e::parse_ready_line(*ready) : std::nullopt;
  // The target must be the active window before a test goes on, because the keys and the paste are
  // meant for whatever has the focus. A missing or unparsable ready line ends in the same message.
  if (!windows || !desk->x_->wait_for_active(windows->top, 10s)) {
    *why = "the paste target did not come up in front";
    return nullptr;
  }
  desk->target_ = *windows;
  return desk;
}

bool DictationDesk::start_talvero(const std::string& program,
                                  const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = user_.env();
  for (const auto& list : {x_->env(), mic_->client_env(), extra_env})
    env.insert(env.end(), list.begin(), list.end());
  talvero_ = TalveroInstance::start(user_.data_root(), env, program);
  return talvero_ != nullptr;
}

// Starts the program directly as a process that the caller owns. talvero_ is not set here, and the
// data root has to be passed in the environment by hand.
std::unique_ptr<fernhand_e2e::Process> DictationDesk::start_talvero_on_desktop(
    const std::vector<std::string>& args, bool capture) {
  std::vector<std::string> env = user_.env();
  for (const auto& list : {x_->env(), mic_->client_env()})
    env.insert(env.end(), list.begin(), list.end());
  env.push_back("TALVERO_DATA_ROOT=" + user_.data_root().string());
  env.push_back("TALVERO_SHELL=");
  // GTK, fontconfig and D-Bus keep allocations to the end of the process.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<std::string> argv{TALVERO_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<fernhand_e2e::Process>(argv, env, capture);
}

bool DictationDesk::dictate_watching_the_log(const Samples& audio) {
  // The log keeps the lines of earlier dictations, so only a growing count proves a new opening:
  // after one dictation the count is 1, and the wait ends at 2.
  const std::size_t opened_before = count_of(user_.session_log(), kRecorderOpened);
  hold_hotkey(true);
  // The log line comes before the device opens: what is played before its stream runs in the
  // server would be lost by any recorder.
  const bool recording =
      testutil::eventually(
          [&] { return count_of(user_.session_log(), kRecorderOpened) > opened_before; }, 20s) &&
      mic_->wait_for_recording(20s);
  if (recording) mic_->play(audio);
  // Released on failure too, or the keys would stay down on the X server and spoil the next press.
  hold_hotkey(false);
  return recording;
}

std::optional<std::string> DictationDesk::target_says(std::chrono::milliseconds limit) {
  return target_process_->read_line(limit);
}

std::string DictationDesk::pasted() const { return testutil::read_file(dir_ / "pasted"); }

void DictationDesk::hold_hotkey(bool down) { press_keys(x_->display(), kRecordKeys, down); }

// Takes its cue from the event stream instead of the log. Only the next runtime:state event
// counts: if it is anything but "recording", or none comes within 20 seconds, no audio is played
// and the result is false. True means that recording began, not that text was pasted.
bool DictationDesk::dictate(testing::EventStream& events, const Samples& audio, Json* first_state) {
  hold_hotkey(true);
  auto state = next_event(events, "runtime:state", 20s);
  // Filled in before the outcome is judged, so a caller can see which state came instead; a
  // timeout leaves null JSON.
  if (first_state) *first_state = state ? (*state)["payload"] : Json();
  const bool recording = state && (*state)["payload"]["state"] == "recording";
  if (recording) mic_->play(audio);
  hold_hotkey(false);
  return recording;
}

}  // namespace talvero::e2e
