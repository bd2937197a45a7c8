// One install step's state, and the sink every step reports it to.
//
// Steps fill stage, message, percent and, where they have them, the download fields; the sink
// (the program's side) completes the overall byte estimate, keeps the last update and sends it
// to the windows. Emitting never fails and never blocks for long: steps call it after every read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvero::bootwell {

struct ProgressUpdate {
  std::string stage;    // "download", "runtime", "packages", "model", "install"
  std::string message;  // German headline
  uint8_t percent = 0;  // overall percent (the pipeline's milestones)
  std::optional<uint64_t> bytes_done;
  std::optional<uint64_t> bytes_total;
  std::optional<std::string> detail;
  std::optional<uint8_t> download_index;
  std::optional<uint8_t> download_count;
  // Set by the sink.
  std::optional<uint8_t> percent_ceiling;
  std::optional<uint64_t> overall_bytes_done;
  std::optional<uint64_t> overall_bytes_total;
};

// An update with these four set and every optional number unset.
inline ProgressUpdate progress_update(std::string stage, std::string message, uint8_t percent,
                                      std::optional<std::string> detail) {
  ProgressUpdate u;
  u.stage = std::move(stage);
  u.message = std::move(message);
  u.percent = percent;
  u.detail = std::move(detail);
  return u;
}

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Called on the install thread only.
  virtual void emit(ProgressUpdate update) = 0;
};

}  // namespace talvero::bootwell
