// The correction log, <data_root>/logs/corrections.jsonl: one compact JSON object per line,
// {"corrected", "original", "ts"} (members sorted by name), in the order the corrections were
// made. The program only appends to it.
//
// The reader is tolerant line by line: a line that is not such an object (half written, not
// JSON, not UTF-8, a member missing or of the wrong type) is skipped without notice. A byte-order
// mark is not removed, so a first line that starts with one is skipped too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/store/command_result.h"
#include "talvero/store/data_file_error.h"

namespace talvero::engine {

struct RawCorrection {
  std::string ts;  // UTC time as utc_timestamp writes it
  std::string original;
  std::string corrected;

  friend bool operator==(const RawCorrection&, const RawCorrection&) = default;
};

// The corrections in file order. No file there reads as empty; a file that exists but cannot be
// read (its metadata or its bytes) is `Io`. Takes no lock.
Result<std::vector<RawCorrection>, store::DataFileError> read_corrections(
    const std::filesystem::path& path);

// Appends the correction with the current time to `corrections_path()` (under the data-file
// lock). The error is the DataFileError's text form; nothing is logged here.
Status<std::string> log_correction(std::string_view original, std::string_view corrected,
                                   Clock& clock = system_clock());

// Command corrections_load: [{"ts", "original", "corrected"}, ...] in file order, or the
// DataFileError object.
store::CommandResult corrections_load();

}  // namespace talvero::engine
