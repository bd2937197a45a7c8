// Fakes for the running engine's tests: a RuntimeHost over recorded events, a fake desktop, a
// fake clock, keys, recorder, cues and sidecar; a thread starter that runs chosen threads for
// real and keeps the others' bodies unrun; and a hand-built RuntimeContext with its channels'
// receiving ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "talvero/common/testing.h"
#include "talvero/common/thread.h"
#include "talvero/engine/runtime/runtime_context.h"
#include "talvero/engine/runtime/runtime_host.h"
#include "talvero/platform/fake_keyboard.h"
#include "test_support.h"

namespace talvero::engine::testing {

// Starts the threads the engine asks for: names in `run` on real threads (joined when the
// starter goes), names in `fail` not at all; every other body is kept unrun.
class ThreadStarter {
 public:
  ~ThreadStarter() { join_all(); }

  Result<std::thread, std::string> spawn(std::string name, std::function<void()> body) {
    std::lock_guard lock(mu_);
    names_.push_back(name);
    if (auto failing = fail.find(name); failing != fail.end()) return err(failing->second);
    if (!run.contains(name)) {
      kept_.emplace_back(std::move(name), std::move(body));
      return std::thread();
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = spawn_named_thread(name, [body = std::move(body), done] {
      struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
      } mark{*done};
      body();
    });
    if (!thread) return err(thread.error());
    running_.push_back({std::move(name), std::move(thread).value(), done});
    return std::thread();
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  // Whether every real thread with this name has ended by itself within the limit.
  bool ended(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return testutil::eventually(
        [&] {
          std::lock_guard lock(mu_);
          for (const Running& r : running_) {
            if (r.name == name && !r.done->load()) return false;
          }
          return true;
        },
        limit);
  }
  // The body of a kept thread with this name, moved out (empty when there is none).
  std::function<void()> take_kept(const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto& [kept_name, body] : kept_) {
      if (kept_name == name && body) return std::exchange(body, nullptr);
    }
    return nullptr;
  }
  // Joins the real threads; one that has not ended within 5 s fails the test and is left
  // running, so a broken stop fails instead of hanging.
  void join_all() {
    std::vector<Running> running;
    {
      std::lock_guard lock(mu_);
      running.swap(running_);
      kept_.clear();
    }
    for (Running& r : running) {
      if (testutil::eventually([&] { return r.done->load(); }, std::chrono::seconds(5))) {
        r.thread.join();
      } else {
        ADD_FAILURE() << "thread " << r.name << " did not end";
        r.thread.detach();
      }
    }
  }

  std::set<std::string> run;
  std::map<std::string, std::string> fail;

 private:
  struct Running {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::function<void()>>> kept_;
  std::vector<Running> running_;
};

class FakeRecorder : public Recorder {
 public:
  Status<AudioError> start(const std::optional<std::string>& mic_label) override {
    std::lock_guard lock(mu_);
    calls_.push_back("start " + mic_label.value_or("(none)"));
    if (start_error) return err(*start_error);
    return Unit{};
  }
  void stop() override {
    std::lock_guard lock(mu_);
    calls_.push_back("stop");
  }
  std::vector<float> take_samples() override {
    std::lock_guard lock(mu_);
    calls_.push_back("take");
    return std::exchange(samples, {});
  }
  std::vector<float> snapshot() override {
    std::lock_guard lock(mu_);
    return samples;
  }
  void set_level_callback(LevelCallback callback) override {
    std::lock_guard lock(mu_);
    level_callback = std::move(callback);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::optional<AudioError> start_error;
  std::vector<float> samples;  // handed over by take_samples
  LevelCallback level_callback;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

inline Response answer(bool ok = true) {
  Response r;
  r.id = "1";
  r.ok = ok;
  return r;
}
inline Response ready_answer(bool ready) {
  Response r = answer();
  r.ready = ready;
  return r;
}

// What a request of the job carried.
struct SidecarCall {
  std::string cmd;
  std::string wav_path;
  bool wav_existed = false;
  std::string language;
  SidecarProfile profile;
  std::string text;
  double duration_s = 0;
};

class FakeSidecar : public RuntimeSidecar {
 public:
  Status<SidecarError> prewarm() override {
    ++prewarms;
    if (prewarm_error) return err(*prewarm_error);
    return Unit{};
  }
  // The scripted answers in order; once they run out, "not ready".
  Result<Response, SidecarError> ping() override {
    ++pings;
    if (on_ping) on_ping(pings.load());
    std::lock_guard lock(mu_);
    if (ping_script.empty()) return ready_answer(false);
    auto next = std::move(ping_script.front());
    ping_script.pop_front();
    return next;
  }
  Result<Response, SidecarError> transcribe(const std::filesystem::path& wav_path,
                                            std::string language, SidecarProfile profile) override {
    std::lock_guard lock(mu_);
    calls.push_back({"transcribe", wav_path.string(), std::filesystem::exists(wav_path),
                     std::move(language), std::move(profile), "", 0});
    return reply;
  }
  Result<Response, SidecarError> finish_text(std::string text, double duration_s,
                                             SidecarProfile profile) override {
    std::lock_guard lock(mu_);
    calls.push_back(
        {"finish_text", "", false, "", std::move(profile), std::move(text), duration_s});
    return reply;
  }
  Result<Response, SidecarError> transcribe_window(const std::filesystem::path& wav_path,
                                                   std::string language) override {
    std::lock_guard lock(mu_);
    calls.push_back({"transcribe_window",
                     wav_path.string(),
                     std::filesystem::exists(wav_path),
                     std::move(language),
                     {},
                     "",
                     0});
    return reply;
  }

  std::optional<SidecarError> prewarm_error;
  std::atomic<int> prewarms{0};
  std::atomic<int> pings{0};
  std::function<void(int ping)> on_ping;
  std::deque<Result<Response, SidecarError>> ping_script;
  Result<Response, SidecarError> reply = answer();  // for transcribe and finish_text
  std::vector<SidecarCall> calls;

 private:
  std::mutex mu_;
};

class FakePasteTargets : public PasteTargets {
 public:
  std::optional<Hwnd> foreground_root_window() override { return std::nullopt; }
  std::optional<Hwnd> window_under_cursor() override { return std::nullopt; }
  bool is_window(Hwnd) override { return false; }
  std::optional<std::string> owner_program_name(Hwnd) override { return std::nullopt; }
};

class FakeRuntimeHost : public RuntimeHost {
 public:
  explicit FakeRuntimeHost(ThreadStarter& threads)
      : threads_(threads), clock_(UtcTime(std::chrono::seconds(1741064767))) {
    desktop.windows["overlay"] = std::make_shared<FakeAppWindow>();
  }

  UiEvents& events() override { return events_; }
  DesktopWindows& windows() override { return desktop; }
  PasteTargets& paste_targets() override { return paste_targets_; }
  std::optional<Hwnd> native_handle(std::string_view label) override {
    auto it = handles.find(std::string(label));
    if (it == handles.end()) return std::nullopt;
    return it->second;
  }
  void sync_overlay_visibility() override { ++overlay_syncs; }
  DictationFlags& flags() override { return flags_; }
  Clock& clock() override { return clock_; }
  Result<std::thread, std::string> spawn_thread(std::string name,
                                                std::function<void()> body) override {
    return threads_.spawn(std::move(name), std::move(body));
  }
  Result<platform::KeyState*, std::string> keyboard() override {
    if (keyboard_error) return err(*keyboard_error);
    return static_cast<platform::KeyState*>(&keys);
  }
  std::shared_ptr<Recorder> make_recorder(bool use_default_config) override {
    recorder_default_config = use_default_config;
    made_recorder = next_recorder;
    return std::exchange(next_recorder, nullptr);
  }
  void play_cue(Cue cue) override {
    std::lock_guard lock(mu_);
    cues_.push_back(cue);
  }
  Result<std::filesystem::path, SidecarError> find_sidecar_script() override { return script; }
  std::shared_ptr<RuntimeSidecar> make_sidecar(SidecarConfig config) override {
    sidecar_config = config;
    made_sidecar = next_sidecar;
    return std::exchange(next_sidecar, nullptr);
  }

  std::vector<Cue> cues() {
    std::lock_guard lock(mu_);
    return cues_;
  }
  std::vector<std::pair<std::string, Json>> sent() { return events_.sent(); }
  FakeClock& fake_clock() { return clock_; }

  FakeDesktop desktop;
  std::map<std::string, Hwnd> handles;
  std::atomic<int> overlay_syncs{0};
  platform::FakeKeyboard keys;
  std::optional<std::string> keyboard_error;
  // Handed out by the next make_recorder; the host keeps no reference, since the engine gives
  // the recorder a level callback that holds the host.
  std::shared_ptr<FakeRecorder> next_recorder = std::make_shared<FakeRecorder>();
  std::weak_ptr<FakeRecorder> made_recorder;
  std::optional<bool> recorder_default_config;
  Result<std::filesystem::path, SidecarError> script = std::filesystem::path("/opt/sidecar.py");
  // Handed out by the next make_sidecar, which keeps no reference of its own.
  std::shared_ptr<FakeSidecar> next_sidecar = std::make_shared<FakeSidecar>();
  std::weak_ptr<FakeSidecar> made_sidecar;
  std::optional<SidecarConfig> sidecar_config;

 private:
  ThreadStarter& threads_;
  RecordingEvents events_;
  FakePasteTargets paste_targets_;
  DictationFlags flags_;
  FakeClock clock_;
  std::mutex mu_;
  std::vector<Cue> cues_;
};

// A context built by hand, as the engine start builds it, with the receiving ends of its two
// channels left to the test.
struct TestEngine {
  std::shared_ptr<RuntimeContext> context;
  std::shared_ptr<FakeRecorder> recorder;
  Receiver<HotkeyEvent> hotkey_events;
  Receiver<TranscriptionJob> jobs;
};

inline TestEngine make_test_engine(std::shared_ptr<FakeRuntimeHost> host,
                                   std::shared_ptr<SidecarRequests> sidecar, DictationParts parts,
                                   bool streaming_enabled = false) {
  auto [hotkey_sender, hotkey_receiver] = make_channel<HotkeyEvent>();
  auto [job_sender, job_receiver] = make_channel<TranscriptionJob>();
  auto recorder = std::make_shared<FakeRecorder>();
  auto context = std::make_shared<RuntimeContext>(RuntimeContext{
      .host = host,
      .parts = std::move(parts),
      .hotkey_events = hotkey_sender,
      .jobs = job_sender,
      .own_windows = {100, 101},
      .recorder = recorder,
      .sidecar = std::move(sidecar),
      .state = std::make_shared<SharedRuntimeState>(),
      .generation = std::make_shared<std::atomic<std::uint64_t>>(0),
      .press_target = std::make_shared<WindowSlot>(),
      .corrections = std::make_shared<CorrectionState>(),
      .model_ready = std::make_shared<std::atomic<bool>>(true),
      .hotkeys = std::make_shared<HotkeyState>(HotkeyCallbacks{}, HotkeyCombo{}, HotkeyCombo{},
                                               host->clock().mono_now()),
      .streaming_enabled = streaming_enabled,
  });
  return {std::move(context), std::move(recorder), std::move(hotkey_receiver),
          std::move(job_receiver)};
}

}  // namespace talvero::engine::testing
