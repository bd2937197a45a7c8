// One install step's state, and the sink every step reports it to.
//
// Steps fill stage, message, percent and, where they have them, the download fields; the sink
// (the program's side) completes the overall byte estimate, keeps the last update and sends it
// to the windows. Emitting never fails and never blocks for long: steps call it after every read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/json.h"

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

// The JSON form: all eleven keys, sorted by name (bytesDone, bytesTotal, detail, downloadCount,
// downloadIndex, message, overallBytesDone, overallBytesTotal, percent, percentCeiling, stage),
// null where unset. Events and the stored last progress carry this object.
SortedJson progress_update_json(const ProgressUpdate& update);

// One stretch of a package's byte plan: the percents from the previous ceiling (0 before the
// first) up to `ceiling` stand for `bytes` of transfer.
struct DownloadSegment {
  uint8_t ceiling = 0;
  uint64_t bytes = 0;
};
using DownloadPlan = std::vector<DownloadSegment>;

// The plans of the two packages ("cpu", "nvidia-gpu"); an unknown name has an empty plan.
DownloadPlan download_plan(std::string_view profile);
uint64_t plan_total(const DownloadPlan& plan);

struct OverallBytes {
  uint8_t percent_ceiling = 100;
  uint64_t done = 0;
};
// The estimate for an overall percent: the segment whose ceiling first reaches `percent` and the
// bytes up to there; past the last ceiling (or with no plan), ceiling 100 and the total.
OverallBytes overall_bytes(const DownloadPlan& plan, uint64_t total, uint8_t percent);

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Called on the install thread only.
  virtual void emit(ProgressUpdate update) = 0;
};

}  // namespace talvero::bootwell
