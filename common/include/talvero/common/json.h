// JSON for the data files and the bridge: a strict reader and the two writers.
//
// The reader rejects duplicate keys, trailing text, invalid UTF-8 and nesting deeper than
// kMaxJsonDepth, and can skip leading byte-order marks. Objects keep the member order of the text
// (`Json` is nlohmann's ordered_json); `SortedJson` keeps members sorted by name, for objects built
// at run time.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "talvero/common/result.h"

namespace talvero {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Arrays and objects nested deeper than this are refused: copying, comparing or writing a value
// recurses once per level, so outside text must not choose the depth. Far above any file or
// command of ours.
inline constexpr std::size_t kMaxJsonDepth = 256;

struct JsonError {
  std::string message;     // the reader's own words, without position
  std::size_t offset = 0;  // byte offset into the text where the reader stopped

  std::string text() const { return message; }
};

struct JsonReadOptions {
  // Skip every leading U+FEFF, not only the first.
  bool skip_byte_order_marks = false;
};

Result<Json, JsonError> parse_json_strict(std::string_view text, JsonReadOptions options = {});

// Removes all leading UTF-8 byte-order marks.
std::string_view strip_byte_order_marks(std::string_view text);

// Pretty form: two-space indent, "key": value, no trailing line feed. Never throws: invalid
// UTF-8 in a string is replaced by U+FFFD.
std::string to_pretty_json(const Json& value);
std::string to_pretty_json(const SortedJson& value);
// Compact form: no blanks at all, as one JSON line.
std::string to_compact_json(const Json& value);
std::string to_compact_json(const SortedJson& value);

}  // namespace talvero
