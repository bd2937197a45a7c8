/*
 * Converts the profile between its JSON file and RawProfile. Loading goes through stat, a
 * size-bounded read, a UTF-8 check, a strict parse and a check of each member, and the first step
 * that fails decides the error. Saving builds the JSON with profile_json and hands it to the
 * atomic writer; no lock is taken here, so a caller that needs one holds it around the call.
 */
#include "talvero/engine/learning/profile.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "talvero/common/text.h"
#include "talvero/store/data_files.h"

namespace talvero::engine {
namespace {

using store::DataFileError;

// Accepts whole numbers from 0 to 4294967295, whether the Json holds them as unsigned or signed,
// so the cast in profile_from_json loses nothing. 4294967296, -1 and 1.5 are refused.
bool fits_version(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
  return v.is_number_integer() && v.get<int64_t>() >= 0 &&
         v.get<int64_t>() <= std::numeric_limits<uint32_t>::max();
}

bool is_string_list(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& item : v) {
    if (!item.is_string()) return false;
  }
  return true;
}

std::string wrong_member(std::string_view key, std::string_view expected) {
  return fmt::format("invalid value for \"{}\": expected null or {}", key, expected);
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<RawProfile, std::string> profile_from_json(const Json& value) {
  if (!value.is_object()) {
    return err(fmt::format("invalid type: {}, expected a profile object", value.type_name()));
  }
  RawProfile profile;
  for (const auto& [key, v] : value.items()) {
    // A null member ends up like a missing one: the field stays unset. Unknown keys match no
    // branch below and are dropped, so loading and then saving removes them from the file.
    if (v.is_null()) continue;
    if (key == "version") {
      if (!fits_version(v)) return err(wrong_member(key, "an unsigned 32-bit integer"));
      profile.version = static_cast<uint32_t>(v.get<uint64_t>());
    } else if (key == "user" || key == "language_bias") {
      if (!v.is_string()) return err(wrong_member(key, "a string"));
      (key == "user" ? profile.user : profile.language_bias) = v.get<std::string>();
    } else if (key == "vocabulary") {
      if (!is_string_list(v)) return err(wrong_member(key, "an array of strings"));
      profile.vocabulary = v.get<std::vector<std::string>>();
    }
  }
  return profile;
}

Json profile_json(const RawProfile& profile) {
  // Unset fields are written as null, not left out. An empty vocabulary stays [] and remains
  // distinct from an unset one.
  return Json{{"version", profile.version ? Json(*profile.version) : Json(nullptr)},
              {"user", optional_json(profile.user)},
              {"language_bias", optional_json(profile.language_bias)},
              {"vocabulary", profile.vocabulary ? Json(*profile.vocabulary) : Json(nullptr)}};
}

Result<std::optional<RawProfile>, DataFileError> load_profile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there is "no profile"; any other failure hides one.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<RawProfile>();
    return err(DataFileError::from_errno(errno));
  }
  auto content = store::read_whole_file(path, store::kMaxConfigFileBytes);
  if (!content) return err(std::move(content.error().error));
  // Checked before parsing, so bad encoding is reported as an I/O error and not as a parse error.
  if (!text::is_valid_utf8(*content)) {
    return err(DataFileError::io("stream did not contain valid UTF-8"));
  }
  auto parsed = parse_json_strict(*content, {.skip_byte_order_marks = true});
  if (!parsed) return err(DataFileError::parse(parsed.error().text()));
  auto profile = profile_from_json(*parsed);
  // Well-formed JSON of the wrong shape gets the same error kind as broken JSON.
  if (!profile) return err(DataFileError::parse(std::move(profile.error())));
  return std::optional<RawProfile>(std::move(*profile));
}

Status<DataFileError> save_profile(const std::filesystem::path& path, const RawProfile& profile) {
  return store::write_json_atomic(path, profile_json(profile), /*trailing_newline=*/true);
}

}  // namespace talvero::engine
