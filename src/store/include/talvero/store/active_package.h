// The active package: <data_root>/config/active-package.json, {"active": <profile>}, which of
// the two package profiles recognition runs in. When the file is missing the choice is derived
// from the older setting `transcription_engine`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/store/data_file_error.h"
#include "talvero/store/package_profile.h"

namespace talvero::store {

// A profile as JSON: "cpu", "nvidia-gpu", the older "compatible", "premium" (exact spelling),
// or the one-key form {"cpu": null}. Anything else is an error listing the expected names.
Result<PackageProfile, std::string> profile_from_json(const Json& value);

// Nothing when no file is at `active_package_path()` (or the path cannot be queried); `Io`
// when it cannot be read, `Parse` when it is neither {"active": profile, ...} (the key once,
// other keys ignored) nor [profile]. Leading byte-order marks are skipped. No lock.
Result<std::optional<PackageProfile>, DataFileError> read_active_package();

// Writes {"active": "<name>"} pretty-printed with a line feed, under the data-file lock.
Status<DataFileError> write_active_package(PackageProfile profile);

// "whisper" gives nvidia-gpu, "parakeet" cpu (trimmed, ASCII case ignored); else nothing.
std::optional<PackageProfile> package_for_engine(std::string_view engine);

struct ActivePackageError {
  enum class Kind { kNotConfigured, kRead };
  Kind kind = Kind::kNotConfigured;
  DataFileError error;  // for kRead

  static ActivePackageError not_configured() { return {}; }
  static ActivePackageError read(DataFileError e) { return {Kind::kRead, std::move(e)}; }
  // "Talvero muss noch eingerichtet werden." or
  // "Paketstatus konnte nicht gelesen werden: {}" with the error's text form.
  std::string text() const;
};

// The active profile: the file's, else the one of the setting `transcription_engine`. Every
// success writes the profile back in the current form; a failed write-back is logged under
// "setup" and the profile is still answered.
Result<PackageProfile, ActivePackageError> resolve_active_package();

}  // namespace talvero::store
