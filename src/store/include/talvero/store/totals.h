// The running totals of the dictations that retention removed from the history:
// <data_root>/config/gesamt-statistik.json (`totals_path()`), written only by the retention run.
//
// `gezaehlt_bis`, the latest history day already rolled in, keeps an entry from being counted
// twice when a run stops between saving the totals and rewriting the history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/store/command_result.h"
#include "talvero/store/data_file_error.h"

namespace talvero::store {

struct Gesamtzahlen {
  uint64_t diktate = 0;
  uint64_t woerter = 0;
  double sprechsekunden = 0.0;  // always finite
  uint64_t tage = 0;
  std::string gezaehlt_bis;  // YYYY-MM-DD, "" before the first roll-up

  friend bool operator==(const Gesamtzahlen&, const Gesamtzahlen&) = default;
};

// The record of the file; a missing file is the zero record. Leading byte-order marks are
// skipped, missing keys take their zero value, unknown keys are ignored. `Io` when the file
// cannot be read; `Parse` for invalid JSON, a key given twice, a wrong type, a negative or
// fractional count, or a number of seconds that is null.
Result<Gesamtzahlen, DataFileError> read_total_stats(const std::filesystem::path& path);

// `read_total_stats(totals_path())`, with every failure read as the zero record. Never fails,
// logs nothing, takes no lock.
Gesamtzahlen load_total_stats();

// The keys diktate, woerter, sprechsekunden, tage, gezaehlt_bis in this order.
Json total_stats_json(const Gesamtzahlen& totals);

// Whole-file write of the pretty JSON form and a line feed; the caller holds
// `data_file_lock()`. A non-finite `sprechsekunden` is refused with `Parse` and nothing is
// written, since it could only be stored as null, which no reader accepts.
Status<DataFileError> save_total_stats(const std::filesystem::path& path,
                                       const Gesamtzahlen& totals);

// Command statistik_gesamt: `total_stats_json` of `read_total_stats(totals_path())` (zeros when
// there is no file); a file that exists but cannot be read answers the DataFileError's object,
// so the front end can say that the totals could not be read instead of showing zeros.
CommandResult statistik_gesamt();

}  // namespace talvero::store
