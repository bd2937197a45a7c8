// What the runner's tests share: the stand-in tool, a recording sink, setup.log without its
// time stamps, and the JSON record the stand-in writes.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "talvero/bootwell/progress/progress.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"
#include "talvero/platform/process.h"

namespace talvero::bootwell::testing {

inline const std::string kToolScript = TALVERO_TOOL_SCRIPT;

inline platform::Command tool(std::vector<std::string> actions) {
  return platform::Command{.program = kToolScript, .args = std::move(actions)};
}

class RecordingSink : public ProgressSink {
 public:
  void emit(ProgressUpdate update) override { updates.push_back(std::move(update)); }
  std::vector<ProgressUpdate> updates;
};

// setup.log with every "[unix] " prefix removed.
inline std::string log_text(const std::filesystem::path& log) {
  static const std::regex stamp("(^|\n)\\[[0-9]+\\] ");
  return std::regex_replace(testutil::read_file(log), stamp, "$1");
}

// The stand-in's "record" lines.
inline std::vector<Json> records(const std::filesystem::path& file) {
  std::vector<Json> out;
  std::string text = testutil::read_file(file);
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    out.push_back(Json::parse(text.substr(begin, end - begin)));
  }
  return out;
}

}  // namespace talvero::bootwell::testing
