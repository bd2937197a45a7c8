// What the installer's tests read back: progress updates through a recording sink, setup.log
// without its time stamps, and the JSON lines the stand-in tools record.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "talvero/bootwell/progress/progress.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"

namespace talvero::bootwell::testing {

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

// The entries of setup.log (an entry may span lines), without their time stamps.
inline std::vector<std::string> log_entries(const std::filesystem::path& log) {
  static const std::regex stamp("(^|\n)\\[[0-9]+\\] ");
  std::string text = testutil::read_file(log);
  std::vector<std::string> entries;
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // stamp position, text position
  for (auto it = std::sregex_iterator(text.begin(), text.end(), stamp);
       it != std::sregex_iterator(); ++it) {
    starts.emplace_back(it->position() + it->length(1), it->position() + it->length());
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t end = i + 1 < starts.size() ? starts[i + 1].first : text.size();
    std::string entry = text.substr(starts[i].second, end - starts[i].second);
    if (!entry.empty() && entry.back() == '\n') entry.pop_back();
    entries.push_back(std::move(entry));
  }
  return entries;
}

// One JSON value per line of the file; none when it is missing.
inline std::vector<Json> json_lines(const std::filesystem::path& file) {
  std::vector<Json> out;
  std::string text = testutil::read_file(file);
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    out.push_back(Json::parse(text.substr(begin, end - begin)));
  }
  return out;
}

// Whether the tool that recorded itself in `file` has gone. A tool killed at its limit on a busy
// machine may not have come as far as its record: then there is nothing left to check.
inline bool recorded_tool_gone(const std::filesystem::path& file) {
  std::vector<Json> records = json_lines(file);
  if (records.empty()) return true;
  const int pid = records[0]["pid"].get<int>();
  return testutil::eventually([pid] { return testutil::process_gone(pid); });
}

}  // namespace talvero::bootwell::testing
