// Release version texts ("0.1.93"): the dotted-number form and their order.
//
// A version is split at "."; each part is read as an unsigned 64-bit number, and a part that is
// no such number is left out. The lists are compared part by part from the left; when one is a
// prefix of the other, the longer one is greater. So 0.1.100 > 0.1.93, 0.2 > 0.1.93 and
// 0.1.93.1 > 0.1.93.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace talvero {

// One or more non-empty runs of ASCII digits separated by ".".
bool is_dotted_number(std::string_view text);

// The numeric parts of a version text (parts that are no u64 left out).
std::vector<std::uint64_t> version_parts(std::string_view text);

// <0, 0 or >0 as `a` is older than, equal to or newer than `b`.
int compare_versions(std::string_view a, std::string_view b);

inline bool is_newer_version(std::string_view candidate, std::string_view running) {
  return compare_versions(candidate, running) > 0;
}

}  // namespace talvero
