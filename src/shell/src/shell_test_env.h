// For the setup, dispatcher and close-handling tests: private data folders (data_root,
// LOCALAPPDATA, an empty legacy folder) set in the environment for one test, an installed
// "cpu" package on demand, and the session log's lines.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "talvero/common/testing.h"
#include "talvero/store/session_log.h"

namespace talvero::shell::testing {

namespace fs = std::filesystem;

class DataFolders {
 public:
  DataFolders()
      : root_env_("TALVERO_DATA_ROOT", (dir_ / "roaming").string()),
        local_env_("LOCALAPPDATA", (dir_ / "local").string()),
        legacy_env_("TALVERO_LEGACY_QVR_ROOT", (dir_ / "legacy").string()) {
    fs::create_directories(dir_ / "roaming");
  }
  ~DataFolders() { store::close_session_log(); }

  fs::path root() const { return dir_ / "roaming"; }
  fs::path local_root() const { return dir_ / "local" / "Talvero"; }

  void write(const std::string& relative, const std::string& content) const {
    testutil::write_file(root() / relative, content);
  }

  // The "cpu" package as the install check wants it, and active.
  void install_cpu_package() const {
    testutil::write_file(local_root() / "packages/cpu/runtime/bin/python3", "");
    fs::path model = local_root() / "models/hf_cache/onnx/parakeet-tdt-0.6b-v3";
    for (const char* f :
         {"config.json", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"}) {
      testutil::write_file(model / f, "x");
    }
    testutil::write_file(model / "encoder-model.onnx.data", "");
    fs::resize_file(model / "encoder-model.onnx.data", 16u << 20);
    write("config/active-package.json", R"({"active": "cpu"})");
  }

  // The open session log's lines without their time stamps ("[tag] message"); the start-up
  // marks without their "+Nms".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    auto path = store::session_log_path();
    if (!path) return lines;
    std::ifstream in(*path);
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 21 && line[4] == '-' && line[20] == ' ') line = line.substr(21);
      if (line.rfind("[startup] +", 0) == 0) {
        line = "[startup] " + line.substr(line.find(' ', 11) + 1);
      }
      lines.push_back(line);
    }
    return lines;
  }

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv root_env_;
  testutil::ScopedEnv local_env_;
  testutil::ScopedEnv legacy_env_;
};

// Waits (up to 10 s) until no thread of this process has a name that begins with `prefix`
// and none is still unnamed; false when one is still there.
// `tick` runs between the looks (a test's clock may have to move for the thread to end).
inline bool wait_for_threads_gone(const std::string& prefix,
                                  const std::function<void()>& tick = {}) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // A thread that has not named itself yet still carries the process's name.
    const std::string self = std::to_string(::getpid());
    const std::string unnamed = testutil::read_file("/proc/self/task/" + self + "/comm");
    bool found = false;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string name = testutil::read_file(task.path() / "comm");
      bool starting = task.path().filename() != self && name == unnamed;
      found = found || starting || name.rfind(prefix, 0) == 0;
    }
    if (!found) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (tick) tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace talvero::shell::testing
