// The history's own lines read straight into their record, without a general JSON value in
// between: a large history is read line by line at about the speed of the JSON lexer itself.
#pragma once

#include <optional>
#include <string_view>

#include "talvero/store/history.h"

namespace talvero::store::detail {

enum class FastRead { kEntry, kNoEntry, kUndecided };

// kEntry with `out` filled, or kNoEntry, exactly as the strict reader's rules would decide; a
// line with a nested value or a leading byte-order mark is kUndecided and goes to the general
// reader.
FastRead read_transcript_line_fast(std::string_view line, RawTranscript& out);

}  // namespace talvero::store::detail
