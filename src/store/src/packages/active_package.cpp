/*
 * Reads, writes and resolves the package profile kept in the active-package file. Resolving asks
 * that file first and turns to the engine name in the settings only when the file is absent, so a
 * broken file ends in an error even if the settings would give an answer. Whichever source
 * answers, the profile is written back, which brings older names and shapes into the one form the
 * writer produces. Parsing has two layers: one takes the document's outer shape apart, the other
 * reads the profile value inside it.
 */
#include "talvero/store/active_package.h"

#include <fmt/format.h>

#include <mutex>

#include "read_optional_file.h"
#include "talvero/common/text.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"
#include "talvero/store/settings.h"

namespace talvero::store {
namespace {

constexpr std::string_view kExpectedNames =
    "expected one of \"cpu\", \"nvidia-gpu\", \"compatible\", \"premium\"";

Result<PackageProfile, std::string> profile_from_name_text(std::string_view name) {
  if (auto p = profile_from_name(name)) return *p;
  return err(fmt::format("unknown package profile \"{}\", {}", name, kExpectedNames));
}

Result<PackageProfile, DataFileError> active_package_from_json(const Json& doc) {
  // Turns a plain message into a parse error of the data file, because profile_from_json knows
  // nothing about files.
  auto as_parse =
      [](Result<PackageProfile, std::string> r) -> Result<PackageProfile, DataFileError> {
    if (!r) return err(DataFileError::parse(std::move(r.error())));
    return *r;
  };
  if (doc.is_object()) {
    auto it = doc.find("active");
    if (it == doc.end()) return err(DataFileError::parse("missing field \"active\""));
    return as_parse(profile_from_json(*it));
  }
  // An array must hold exactly one profile: ["cpu"] reads like {"active": "cpu"}, while [] and
  // ["cpu", "cpu"] are refused.
  if (doc.is_array()) {
    if (doc.size() != 1) {
      return err(DataFileError::parse(fmt::format(
          "invalid length {}, expected an array with exactly one package profile", doc.size())));
    }
    return as_parse(profile_from_json(doc.front()));
  }
  return err(DataFileError::parse(
      fmt::format("invalid type: {}, expected an active-package object", doc.type_name())));
}

}  // namespace

Result<PackageProfile, std::string> profile_from_json(const Json& value) {
  if (value.is_string()) return profile_from_name_text(value.get_ref<const std::string&>());
  // A map with one key and a null value stands for its key, so {"compatible": null} is looked up
  // as "compatible". A non-null value or a second key ends in the error below.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return profile_from_name_text(value.begin().key());
  }
  std::string found = value.is_object() ? "a map" : std::string(value.type_name());
  return err(fmt::format("invalid package profile: {}, {}", found, kExpectedNames));
}

Result<std::optional<PackageProfile>, DataFileError> read_active_package() {
  auto text = read_optional_file(active_package_path());
  if (!text) return err(std::move(text.error()));
  // No file is a success without a profile, which lets resolve_active_package tell it from a file
  // that cannot be read.
  if (!*text) return std::optional<PackageProfile>();
  auto parsed = parse_json_strict(**text, {.skip_byte_order_marks = true});
  if (!parsed) return err(DataFileError::parse(parsed.error().text()));
  auto profile = active_package_from_json(*parsed);
  if (!profile) return err(std::move(profile.error()));
  return std::optional<PackageProfile>(*profile);
}

Status<DataFileError> write_active_package(PackageProfile profile) {
  std::lock_guard lock(data_file_lock());
  return write_json_atomic(active_package_path(), Json{{"active", profile_name(profile)}},
                           /*trailing_newline=*/true);
}

std::optional<PackageProfile> package_for_engine(std::string_view engine) {
  // Blanks and ASCII case are dropped before whole names are compared: " Whisper " matches,
  // "whisper-large" does not.
  std::string name = text::ascii_lower(text::trim(engine));
  if (name == "whisper") return PackageProfile::kNvidiaGpu;
  if (name == "parakeet") return PackageProfile::kCpu;
  return std::nullopt;
}

std::string ActivePackageError::text() const {
  if (kind == Kind::kNotConfigured) return "Talvero muss noch eingerichtet werden.";
  return fmt::format("Paketstatus konnte nicht gelesen werden: {}", data_file_error_text(error));
}

Result<PackageProfile, ActivePackageError> resolve_active_package() {
  auto stored = read_active_package();
  if (!stored) return err(ActivePackageError::read(std::move(stored.error())));
  PackageProfile profile;
  if (*stored) {
    profile = **stored;
  } else {
    auto settings = read_settings(settings_path());
    if (!settings) return err(ActivePackageError::read(std::move(settings.error())));
    // A missing settings file and a missing engine both mean that setup has not been done;
    // settings that fail to read were reported as a read error above.
    if (!*settings || !(*settings)->transcription_engine) {
      return err(ActivePackageError::not_configured());
    }
    auto derived = package_for_engine(*(*settings)->transcription_engine);
    if (!derived) return err(ActivePackageError::not_configured());
    profile = *derived;
  }
  // The write-back only brings the file into its current form; the engine must still start
  // when it fails.
  if (auto written = write_active_package(profile); !written) {
    write_log_line("setup", fmt::format("active package could not be written back: {}",
                                        data_file_error_text(written.error())));
  }
  return profile;
}

}  // namespace talvero::store
