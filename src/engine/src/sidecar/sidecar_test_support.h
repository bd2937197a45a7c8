// For the sidecar's tests and benchmark: the fixture files of the source tree, and a private
// set of data folders in which the real script runs on the test recognizer (tests/fixtures).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/testing.h"
#include "talvero/platform/process.h"

namespace talvero::engine::testing {

namespace fs = std::filesystem;

// The source tree: TALVERO_SOURCE_DIR when set, else the one this file was built from.
inline fs::path source_dir() {
  const char* dir = ::getenv("TALVERO_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(TALVERO_SIDECAR_SOURCE_DIR);
}
inline fs::path real_sidecar_script() { return source_dir() / "python" / "transcribe_sidecar.py"; }
inline fs::path fake_sidecar_script() {
  return source_dir() / "tests" / "fixtures" / "fake_sidecar.py";
}

// The interpreter behind `python3` on PATH, asked once: a launcher in between (a version
// manager's shim) would add its own start-up time to every sidecar start.
inline fs::path python_interpreter() {
  static const fs::path interpreter = [] {
    platform::Command command;
    command.program = "python3";
    command.args = {"-c", "import sys; print(sys.executable)"};
    command.std_out = platform::Stdio::kPipe;
    auto child = platform::system_process_spawner().spawn(command);
    if (!child.ok()) return fs::path("python3");
    auto output = platform::wait_with_output(**child);
    if (!output.ok() || !output->status.success()) return fs::path("python3");
    std::string path = output->std_out;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path.empty() ? fs::path("python3") : fs::path(path);
  }();
  return interpreter;
}

// Runs `python3 tests/fixtures/<tool> args...`; true when it exits with 0.
inline bool run_fixture_tool(const std::string& tool, std::vector<std::string> args) {
  platform::Command command;
  command.program = python_interpreter().string();
  command.args = {(source_dir() / "tests" / "fixtures" / tool).string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.std_out = platform::Stdio::kNull;
  auto child = platform::system_process_spawner().spawn(command);
  if (!child.ok()) return false;
  auto status = (*child)->wait();
  return status.ok() && status->success();
}

// Data folders, model folder and PYTHONPATH for one test: the sidecar started inside sees only
// these, and the test recognizer in place of the model libraries.
class SidecarSandbox {
 public:
  SidecarSandbox()
      : data_root_("TALVERO_DATA_ROOT", (dir_ / "roaming").string()),
        local_("LOCALAPPDATA", (dir_ / "local").string()),
        model_home_("TALVERO_MODEL_HOME", model_home().string()),
        allow_download_("TALVERO_ALLOW_MODEL_DOWNLOAD", std::nullopt),
        pythonpath_("PYTHONPATH", (source_dir() / "tests" / "fixtures" / "recognizer").string()),
        asr_log_("TALVERO_FAKE_ASR_LOG", asr_log().string()) {}

  const fs::path& path() const { return dir_.path(); }
  fs::path model_home() const { return dir_ / "models"; }
  fs::path asr_log() const { return dir_ / "asr-calls.jsonl"; }
  // Lays out the placeholder model files of the test recognizer.
  bool make_model_cache() const {
    return run_fixture_tool("model_cache.py", {model_home().string()});
  }
  // Writes tone-code audio of the text as a 16 kHz mono WAV file.
  bool write_tone_wav(const fs::path& wav, const std::string& text) const {
    return run_fixture_tool("tone_wav.py", {wav.string(), text});
  }

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv data_root_, local_, model_home_, allow_download_, pythonpath_, asr_log_;
};

}  // namespace talvero::engine::testing
