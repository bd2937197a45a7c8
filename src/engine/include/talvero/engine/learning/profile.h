// The user profile, <data_root>/config/profile.json: the user's name, a language hint and the
// personal vocabulary.
//
// The file is pretty JSON (two blanks per level) with the four members always present, in the
// order of `RawProfile`, an absent value as null, and one line feed at the end. Readers skip
// every leading byte-order mark, ignore unknown members and refuse a member given twice or of
// the wrong type. There is no state in memory: every user reads the file afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/store/data_file_error.h"

namespace talvero::engine {

struct RawProfile {
  std::optional<uint32_t> version{};
  std::optional<std::string> user{};
  std::optional<std::string> language_bias{};
  std::optional<std::vector<std::string>> vocabulary{};  // absent counts as empty where used

  friend bool operator==(const RawProfile&, const RawProfile&) = default;
};

// Reads a profile object (null and absent members alike). The error names the first member
// that does not fit, or says that the value is no object.
Result<RawProfile, std::string> profile_from_json(const Json& value);
// The object with all four members in order, null for absent values.
Json profile_json(const RawProfile& profile);

// The profile at `path`; nothing when no file is there (also when a parent is no folder).
// A file that exists but whose metadata or bytes cannot be read is `Io`, a content that is no
// profile `Parse`: never "no profile", so nobody saves a fresh profile over it. Takes no lock.
Result<std::optional<RawProfile>, store::DataFileError> load_profile(
    const std::filesystem::path& path);

// Whole-file write of the profile (the caller holds `data_file_lock()`); on failure the old file
// stays as it was.
Status<store::DataFileError> save_profile(const std::filesystem::path& path,
                                          const RawProfile& profile);

}  // namespace talvero::engine
