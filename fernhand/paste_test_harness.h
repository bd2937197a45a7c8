// Test support: a fake desktop with one run's environment (captured streams, a debug switch,
// recorded sleeps) and temporary text files.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "paste_env.h"
#include "talvero/platform/fake_paste_desktop.h"

namespace talvero::fernhand {

struct PasteHarness {
  platform::FakePasteDesktop desktop;
  std::ostringstream out;
  std::ostringstream err;
  bool debug = false;
  std::vector<int> sleeps_ms;

  PasteEnv env() {
    PasteEnv e;
    e.out = &out;
    e.err = &err;
    e.debug_enabled = [this] { return debug; };
    e.sleep = [this](std::chrono::milliseconds d) { sleeps_ms.push_back(int(d.count())); };
    return e;
  }

  // The stderr lines, one per element.
  std::vector<std::string> err_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(err.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace talvero::fernhand
