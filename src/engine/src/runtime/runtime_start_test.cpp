// The engine start on fakes: what stops it before anything runs, what a started engine holds,
// its threads and marks, and how a start that fails after the model-ready thread began takes
// back its threads and its sidecar.
#include "talvero/engine/runtime/runtime_start.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "learning/learning_test_env.h"
#include "runtime_test_support.h"
#include "talvero/engine/sidecar/sidecar_launch.h"
#include "talvero/store/paths.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using store::PackageProfile;
using ::testing::ElementsAre;
using testing::FakeRuntimeHost;
using testing::FakeSidecar;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ready_answer;
using testing::ThreadStarter;

// The order is part of the expectation: it is the order in which start_runtime spawns them.
const std::vector<std::string> kThreads = {"talvero-model-ready", "talvero-hotkey-poll",
                                           "talvero-runtime", "talvero-transcription-worker"};

// Gives each test its own data root, local directory, fake host and status slot, so that a start
// touches nothing outside them.
class RuntimeStartTest : public ::testing::Test {
 protected:
  // Uses local_dir_, which works because that member is declared before local_ and so is built
  // first.
  RuntimeStartTest() : local_("LOCALAPPDATA", (local_dir_ / "local").string()) {
    // The third handle is there to show that it is not taken: the start asks for main and overlay
    // only.
    host_->handles = {{"main", 11}, {"overlay", 12}, {"correction", 13}};
    sidecar_ = host_->next_sidecar;
  }

  fs::path runtime_dir(PackageProfile profile) {
    return store::local_root() / "packages" / std::string(store::profile_name(profile)) / "runtime";
  }
  // Lays down what the install check looks for, the interpreter and the model files of the
  // profile, and then makes the profile the active one.
  void install(PackageProfile profile) {
    testutil::write_file(runtime_dir(profile) / "bin/python3", "");
    const fs::path models = store::model_cache_dir();
    fs::path big;
    if (profile == PackageProfile::kCpu) {
      const fs::path dir = models / "onnx/parakeet-tdt-0.6b-v3";
      for (const char* f :
           {"config.json", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"}) {
        testutil::write_file(dir / f, "x");
      }
      big = dir / "encoder-model.onnx.data";
    } else {
      const fs::path repo = models / "models--openai--whisper-large-v3-turbo";
      // The text in refs/main names the snapshot directory, so abc here and in the paths below
      // have to match.
      testutil::write_file(repo / "refs/main", "abc\n");
      for (const char* f : {"config.json", "tokenizer.json"}) {
        testutil::write_file(repo / "snapshots/abc" / f, "x");
      }
      big = repo / "snapshots/abc/model.safetensors";
    }
    // resize_file needs an existing file, so an empty one is written first.
    testutil::write_file(big, "");
    // 16u << 20 is 16 * 1,048,576 = 16,777,216 bytes. Only the length is set, so the test writes
    // no such amount of data itself.
    fs::resize_file(big, 16u << 20);
    activate(profile);
  }
  // Writes the choice alone, without any package files; called by itself it gives a package that
  // is active but not installed.
  void activate(PackageProfile profile) {
    testutil::write_file(store::active_package_path(),
                         fmt::format(R"({{"active": "{}"}})", store::profile_name(profile)));
  }

  using Started = Result<std::shared_ptr<RuntimeContext>, RuntimeStartError>;
  // Captures stderr around the start only. Each call replaces stderr_, so a test sees the output
  // of its latest start.
  Started start() {
    ::testing::internal::CaptureStderr();
    Started started = start_runtime(host_, corrections_, parts_, status_);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return started;
  }
  // The start-up marks of the session log, without their times.
  std::vector<std::string> marks() {
    std::vector<std::string> out;
    std::istringstream in(data_.log());
    for (std::string line; std::getline(in, line);) {
      const std::string tag = "[startup] +";
      auto at = line.find(tag);
      if (at == std::string::npos) continue;
      // Skips the time up to the first space after the plus sign: "[startup] +12 settings loaded"
      // gives "settings loaded".
      out.push_back(line.substr(line.find(' ', at + tag.size()) + 1));
    }
    return out;
  }

  testing::DataRoot data_;
  // Declared before local_, so the variable is restored before the directory it points to is
  // removed.
  testutil::TempDir local_dir_;
  testutil::ScopedEnv local_;
  // Has to stay above host_, whose initializer takes it.
  ThreadStarter threads_;
  std::shared_ptr<FakeRuntimeHost> host_ = std::make_shared<FakeRuntimeHost>(threads_);
  // Weak on purpose: it tells whether anything still holds the sidecar without keeping it alive
  // itself.
  std::weak_ptr<FakeSidecar> sidecar_;
  std::shared_ptr<CorrectionState> corrections_ = std::make_shared<CorrectionState>();
  DictationParts parts_;
  RuntimeStartStatusSlot status_;
  std::string stderr_;
};

// Covers the two package errors at the top of start_runtime: a profile that does not resolve, for
// two different reasons, and one that resolves but has no files.
TEST_F(RuntimeStartTest, WithoutAnInstalledActivePackageNothingIsStarted) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing set up", [] {}, "package: Talvero muss noch eingerichtet werden."},
      {"unreadable choice",
       [] { testutil::write_file(store::active_package_path(), "{\"active\": 5}"); },
       "package: Paketstatus konnte nicht gelesen werden: parse: "},
      {"not installed", [this] { activate(PackageProfile::kCpu); },
       "package: Aktives Modell ist nicht vollständig installiert."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins without a config directory. For the first there may be none yet, which
    // remove_all accepts without an error.
    fs::remove_all(store::data_root() / "config");
    c.prepare();
    Started started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, RuntimeStartError::Kind::kPackage);
    // Compares the beginning only, because the unreadable choice goes on with the parser's own
    // words.
    EXPECT_THAT(started.error().text(), ::testing::StartsWith(c.error));
  }
  // Checked after the loop, so it holds for all the cases together: none of them got as far as a
  // thread or a sidecar.
  EXPECT_THAT(threads_.names(), IsEmpty());
  EXPECT_FALSE(host_->sidecar_config);
  // The log gathers the marks of all the starts above, so each entry is checked instead of one
  // fixed list.
  EXPECT_THAT(marks(), ::testing::Each("settings loaded"));
}

// Adds the files one at a time: with none the error names bin/python3, with that file alone it is
// taken.
TEST_F(RuntimeStartTest, TheInterpreterIsTheVenvsElseTheBareRuntimesWhichMustExist) {
  const fs::path runtime = runtime_dir(PackageProfile::kCpu);
  auto missing = package_interpreter(PackageProfile::kCpu);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "package: Aktives Paket 'cpu' ist nicht vollständig installiert. Python fehlt: " +
                (runtime / "bin/python3").string());

  testutil::write_file(runtime / "bin/python3", "");
  EXPECT_EQ(package_interpreter(PackageProfile::kCpu).value(), runtime / "bin/python3");
  // Both files exist now, so the answer shows that bin/python is preferred and not just found.
  testutil::write_file(runtime / "bin/python", "");
  EXPECT_EQ(package_interpreter(PackageProfile::kCpu).value(), runtime / "bin/python");
}

TEST_F(RuntimeStartTest, AMissingSidecarScriptIsNamedAsTheCandidateBesideTheProgram) {
  install(PackageProfile::kCpu);
  // Two empty directories, so neither candidate exists; the message has to name the one beside the
  // program.
  testutil::TempDir program, development;
  host_->script = find_sidecar_script(program.path(), development.path());
  Started started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "transcribe init: sidecar script not found at " +
                                        (program / "python/transcribe_sidecar.py").string());
  // The lookup comes before make_sidecar and the first spawn, so neither may have happened.
  EXPECT_FALSE(host_->sidecar_config);
  EXPECT_THAT(threads_.names(), IsEmpty());
}

// One profile decides engine name, recorder setup and streaming: the CPU package gives parakeet
// with streaming, the GPU package whisper without.
TEST_F(RuntimeStartTest, AStartedEngineFollowsItsPackageProfile) {
  struct Case {
    PackageProfile profile;
    std::string engine;
    bool streaming;
  };
  for (const Case& c : {Case{PackageProfile::kCpu, "parakeet", true},
                        Case{PackageProfile::kNvidiaGpu, "whisper", false}}) {
    SCOPED_TRACE(c.engine);
    // A fresh host per case, so the recorded sidecar and recorder settings come from this start
    // and not from the one before.
    host_ = std::make_shared<FakeRuntimeHost>(threads_);
    install(c.profile);
    Started started = start();
    ASSERT_TRUE(started) << started.error().text();
    const RuntimeContext& ctx = **started;
    EXPECT_EQ(ctx.streaming_enabled, c.streaming);
    EXPECT_EQ(host_->recorder_default_config, c.streaming);
    ASSERT_TRUE(host_->sidecar_config);
    EXPECT_EQ(host_->sidecar_config->engine, c.engine);
    EXPECT_EQ(host_->sidecar_config->python, runtime_dir(c.profile) / "bin/python3");
    EXPECT_EQ(host_->sidecar_config->script, "/opt/sidecar.py");
    // The second start finds the first one's marks in the same log, so the test asks for
    // containment and not equality.
    EXPECT_THAT(marks(), ::testing::Contains("active package: " +
                                             std::string(store::profile_name(c.profile))));
  }
}

TEST_F(RuntimeStartTest, AStartedEngineHoldsItsPiecesAndRunsItsFourThreadsInOrder) {
  install(PackageProfile::kCpu);
  // Sets one hotkey to the empty text and leaves the other out, so both fallback rules are seen in
  // a single start.
  testutil::write_file(store::settings_path(), R"({"hotkey": ""})");
  Started started = start();
  ASSERT_TRUE(started) << started.error().text();
  const RuntimeContext& ctx = **started;

  EXPECT_EQ(threads_.names(), kThreads);
  EXPECT_EQ(stderr_, "[runtime] own hwnds = [11, 12]\n");
  EXPECT_EQ(ctx.own_windows, (std::vector<Hwnd>{11, 12}));
  // The lock gives a live sidecar because the returned context still holds it.
  EXPECT_EQ(sidecar_.lock()->prewarms.load(), 1);
  EXPECT_EQ(marks(), (std::vector<std::string>{
                         "settings loaded", "audio recorder created", "active package: cpu",
                         "transcription sidecar configured from active package",
                         "sidecar prewarm requested"}));
  EXPECT_EQ(ctx.state->get(), RuntimeState::kIdle);
  EXPECT_EQ(ctx.generation->load(), 0u);
  EXPECT_FALSE(ctx.model_ready->load());
  EXPECT_FALSE(ctx.press_target->get());
  EXPECT_EQ(ctx.corrections, corrections_);
  // The empty text disables the record hotkey; the unset one falls back to its default.
  EXPECT_TRUE(ctx.hotkeys->record_combo().empty());
  EXPECT_EQ(ctx.hotkeys->correction_combo(), parse_hotkey_combo("win+ctrl+delete"));
  // The recorder's levels become "runtime:peak".
  auto recorder = host_->made_recorder.lock();
  ASSERT_TRUE(recorder && recorder->level_callback);
  // 0.5 and 0.25 are exact in binary, so the values in the payload can be compared for equality
  // after passing through float.
  recorder->level_callback(0.5f, 0.25f);
  EXPECT_EQ(host_->sent(), (std::vector<std::pair<std::string, Json>>{
                               {"runtime:peak", Json{{"peak", 0.5}, {"rms", 0.25}}}}));
  // The start itself writes no status; on success that is left to the model-ready thread.
  EXPECT_EQ(status_.read(), RuntimeStartStatus{});
}

TEST_F(RuntimeStartTest, WindowsWithoutNativeHandlesLeaveTheOwnListEmpty) {
  install(PackageProfile::kCpu);
  // No label has a handle now; the start must still go through and print empty brackets.
  host_->handles.clear();
  ASSERT_TRUE(start());
  EXPECT_EQ(stderr_, "[runtime] own hwnds = []\n");
}

TEST_F(RuntimeStartTest, AFailedPrewarmIsNoFailureOfTheStart) {
  install(PackageProfile::kCpu);
  // Set on the sidecar the host will hand out, so it has to happen before the start.
  host_->next_sidecar->prewarm_error = SidecarError::spawn("No such file or directory");
  Started started = start();
  ASSERT_TRUE(started);
  // The line with the own windows is in the same output, so only a part of it is matched.
  EXPECT_THAT(stderr_, HasSubstr("[runtime] sidecar prewarm failed: spawn failed: No such file or "
                                 "directory\n"));
  EXPECT_THAT(marks(), ::testing::Contains("sidecar prewarm failed: spawn failed: No such file or "
                                           "directory"));
  EXPECT_EQ(threads_.names(), kThreads);
}

// The counterpart to the late failures: the guard commits the watch, and only then may the
// model-ready thread set the flag and the status.
TEST_F(RuntimeStartTest, AStartThatGoesThroughIsOpenedByItsWatch) {
  install(PackageProfile::kCpu);
  threads_.run = {"talvero-model-ready"};
  host_->next_sidecar->ping_script.push_back(ready_answer(true));
  Started started = start();
  ASSERT_TRUE(started);
  // The thread has to be through before its flag and status are read, or the checks would race
  // with it.
  ASSERT_TRUE(threads_.ended("talvero-model-ready"));
  EXPECT_TRUE((*started)->model_ready->load());
  EXPECT_EQ(status_.read(), (RuntimeStartStatus{true, std::nullopt}));
}

// The cases fail at the four error returns that follow the model-ready thread, in the order of the
// code, so each leaves one more thread to take back.
TEST_F(RuntimeStartTest, AStartThatFailsLateStopsItsThreadsAndLetsItsSidecarGo) {
  struct Case {
    std::string name;
    std::function<void(FakeRuntimeHost&, ThreadStarter&)> fail;
    std::string error;
  };
  const std::string again = "Resource temporarily unavailable";
  const std::vector<Case> cases = {
      {"no key state", [](FakeRuntimeHost& h, ThreadStarter&) { h.keyboard_error = "no display"; },
       "hotkey: hotkey listener failed to start: no display"},
      {"hotkey thread",
       [&](FakeRuntimeHost&, ThreadStarter& t) {
         t.fail = {{"talvero-hotkey-poll", again}};
       },
       "hotkey: hotkey listener failed to start: " + again},
      {"runtime thread",
       [&](FakeRuntimeHost&, ThreadStarter& t) {
         t.fail = {{"talvero-runtime", again}};
       },
       "worker spawn: " + again},
      {"worker thread",
       [&](FakeRuntimeHost&, ThreadStarter& t) {
         t.fail = {{"talvero-transcription-worker", again}};
       },
       "worker spawn: " + again},
  };
  install(PackageProfile::kCpu);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starter and host are local to the case, so its threads and its sidecar can be checked
    // without those of other cases.
    ThreadStarter threads;
    // The worker is left out: it is spawned last, and no failing case here gets it running.
    threads.run = {"talvero-model-ready", "talvero-hotkey-poll", "talvero-runtime"};
    auto host = std::make_shared<FakeRuntimeHost>(threads);
    // The model is ready at once: only the start's outcome keeps the watch from opening.
    host->next_sidecar->ping_script.push_back(ready_answer(true));
    // Taken before the start, while the host still has the sidecar to hand out.
    std::weak_ptr<FakeSidecar> sidecar = host->next_sidecar;
    c.fail(*host, threads);

    ::testing::internal::CaptureStderr();
    Started started = start_runtime(host, corrections_, parts_, status_);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);

    // A name whose thread was never spawned has to count as ended too: without a key state,
    // neither the poll nor the runtime thread begins.
    for (const std::string& name : threads.run) EXPECT_TRUE(threads.ended(name)) << name;
    // The thread bodies hold the host, the watch or the context, so they must be gone before the
    // sidecar can expire.
    threads.join_all();
    // The host is still alive here, so this also shows that it kept no sidecar of its own.
    EXPECT_TRUE(sidecar.expired());
    EXPECT_FALSE(host->flags().model_ready.load());
    // The failure is returned to the caller and not written to the slot, and the aborted watch
    // must not have set it ready.
    EXPECT_EQ(status_.read(), RuntimeStartStatus{});
    for (auto& [event, payload] : host->sent()) EXPECT_NE(event, "runtime:ready");
  }

  // A later start loads its own sidecar, the only one alive.
  Started retried = start();
  ASSERT_TRUE(retried);
  EXPECT_FALSE(sidecar_.expired());
}

TEST(RuntimeStartError, NamesItsKindBeforeTheCarriedText) {
  // Two prefixes stack up: the listener error adds its own sentence, and the kind puts "hotkey: "
  // before it.
  EXPECT_EQ(RuntimeStartError::hotkey(HotkeyListenerError{"busy"}).text(),
            "hotkey: hotkey listener failed to start: busy");
  EXPECT_EQ(RuntimeStartError::transcribe_init(SidecarError::script_not_found("/x")).text(),
            "transcribe init: sidecar script not found at /x");
  EXPECT_EQ(RuntimeStartError::worker_spawn("busy").text(), "worker spawn: busy");
  EXPECT_EQ(RuntimeStartError::package("nein").text(), "package: nein");
}

// Walks one slot through its states in turn, so each step also shows that nothing of the state
// before is left.
TEST(RuntimeStartStatus, IsClearedSetFailedOrReadyAndReadAsJson) {
  RuntimeStartStatusSlot slot;
  EXPECT_EQ(to_compact_json(runtime_start_status_json(slot.read())),
            R"({"ready":false,"error":null})");
  slot.set_error("Talvero muss noch eingerichtet werden.");
  EXPECT_EQ(to_compact_json(runtime_start_status_json(slot.read())),
            R"({"ready":false,"error":"Talvero muss noch eingerichtet werden."})");
  slot.set_ready();
  EXPECT_EQ(slot.read(), (RuntimeStartStatus{true, std::nullopt}));
  // Follows a ready state on purpose: the error has to take ready back to false.
  slot.set_error("x");
  EXPECT_EQ(slot.read(), (RuntimeStartStatus{false, "x"}));
  slot.clear();
  EXPECT_EQ(slot.read(), RuntimeStartStatus{});
}

}  // namespace
}  // namespace talvero::engine
