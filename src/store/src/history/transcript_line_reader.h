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

// True when the trimmed line is an entry written exactly as `transcript_line` writes it, so that
// the line itself is its answer object: members ts, text, lang, duration_s in that order, strings
// of valid UTF-8 without \u escapes or raw control characters, a plain decimal number. False
// leaves the line to the readers above (most lines the program writes are this form).
bool is_written_transcript_line(std::string_view line);

// True when the trimmed line is byte for byte what `transcript_line` writes for the entry it
// holds (a written line without "\/" and with the number in the writer's shortest form), so that
// a rewrite may copy it as it stands.
bool is_canonical_transcript_line(std::string_view line);

}  // namespace talvero::store::detail
