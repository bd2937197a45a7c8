/*
 * Holds the byte plans and turns an overall percent into an estimate of bytes transferred.
 * overall_bytes walks a plan in order and interpolates inside the first segment that reaches the
 * percent, so ceilings must ascend. progress_update_json writes an update's fields out, with null
 * for those unset.
 */
#include "talvero/bootwell/progress/progress.h"

#include <algorithm>

namespace talvero::bootwell {

namespace {

template <typename T>
SortedJson optional_json(const std::optional<T>& value) {
  return value ? SortedJson(*value) : SortedJson(nullptr);
}

}  // namespace

SortedJson progress_update_json(const ProgressUpdate& u) {
  SortedJson j = SortedJson::object();
  j["stage"] = u.stage;
  j["message"] = u.message;
  j["percent"] = u.percent;
  j["bytesDone"] = optional_json(u.bytes_done);
  j["bytesTotal"] = optional_json(u.bytes_total);
  j["detail"] = optional_json(u.detail);
  j["downloadIndex"] = optional_json(u.download_index);
  j["downloadCount"] = optional_json(u.download_count);
  j["percentCeiling"] = optional_json(u.percent_ceiling);
  j["overallBytesDone"] = optional_json(u.overall_bytes_done);
  j["overallBytesTotal"] = optional_json(u.overall_bytes_total);
  return j;
}

DownloadPlan download_plan(std::string_view profile) {
  if (profile == "cpu") {
    // The last segment carries no bytes: from 98 percent on the estimate stays at the total.
    return {{1, 18000000}, {2, 30000000}, {25, 37000000}, {98, 2432000000}, {100, 0}};
  }
  if (profile == "nvidia-gpu") {
    return {{1, 18000000},   {2, 30000000},    {63, 2628000000},
            {67, 144000000}, {98, 1547000000}, {100, 0}};
  }
  return {};
}

uint64_t plan_total(const DownloadPlan& plan) {
  uint64_t total = 0;
  for (const DownloadSegment& s : plan) total += s.bytes;
  return total;
}

OverallBytes overall_bytes(const DownloadPlan& plan, uint64_t total, uint8_t percent) {
  uint64_t prev = 0;
  uint64_t acc = 0;
  for (const DownloadSegment& s : plan) {
    if (s.ceiling >= percent) {
      // For cpu at 10 percent: 48000000 bytes lie before, 8 of 23 percents into 37000000 add
      // 12869565, which makes 60869565. The span of 1 is used only for a segment ending at 0.
      uint64_t into = percent > prev ? percent - prev : 0;
      uint64_t span = s.ceiling > prev ? s.ceiling - prev : 1;
      return {s.ceiling, std::min(total, acc + into * s.bytes / span)};
    }
    acc += s.bytes;
    prev = s.ceiling;
  }
  return {100, total};
}

}  // namespace talvero::bootwell
