/*
 * Reads, checks and patches the settings file, with one table of keys driving parsing, type checks
 * and the JSON answer. Reading is lenient about single values but strict about the file: a
 * wrong-typed value only unsets its key, while broken JSON is an error. A patch is checked whole,
 * merged and written under the data file lock, then read back, and only then reaches the overlay.
 * Setting aside an unreadable file takes the same lock, so it cannot interleave with a merge.
 */
#include "talvero/store/settings.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <variant>

#include "read_optional_file.h"
#include "talvero/platform/atomic_file.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::store {
namespace {

// The names tried for the set-aside of one second before it gives up.
constexpr int kSetAsideAttempts = 1000;

using StringMember = std::optional<std::string> RawSettings::*;
using BoolMember = std::optional<bool> RawSettings::*;
using PositionMember = std::optional<int32_t> RawSettings::*;
using Member = std::variant<StringMember, BoolMember, PositionMember>;

// Ties a JSON key to a RawSettings member. The alternative held in the variant also fixes which
// JSON type the key accepts.
struct Field {
  std::string_view key;
  Member member;
};

// The keys in their declared order, which is the order of settings_load's answer.
const Field kFields[] = {
    {"mic_label", &RawSettings::mic_label},
    {"language", &RawSettings::language},
    {"transcription_engine", &RawSettings::transcription_engine},
    {"hotkey", &RawSettings::hotkey},
    {"correct_hotkey", &RawSettings::correct_hotkey},
    {"sound_enabled", &RawSettings::sound_enabled},
    {"sound_output_label", &RawSettings::sound_output_label},
    {"autostart_enabled", &RawSettings::autostart_enabled},
    {"overlay_enabled", &RawSettings::overlay_enabled},
    {"overlay_show_only_while_recording", &RawSettings::overlay_show_only_while_recording},
    {"overlay_freely_movable", &RawSettings::overlay_freely_movable},
    {"overlay_position_x", &RawSettings::overlay_position_x},
    {"overlay_position_y", &RawSettings::overlay_position_y},
    {"python_executable", &RawSettings::python_executable},
    {"startup_onboarding_done", &RawSettings::startup_onboarding_done},
};

// Null means an unknown key, which readers skip and patches let through. The pointer goes into the
// static table, so it stays valid.
const Field* find_field(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

bool fits_position(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  }
  if (!v.is_number_integer()) return false;
  int64_t n = v.get<int64_t>();
  return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
}

// The last return stands for PositionMember, the one alternative left; a new alternative in Member
// needs its own branch here, in expected_type and in assign.
bool fits(const Member& member, const Json& v) {
  if (std::holds_alternative<StringMember>(member)) return v.is_string();
  if (std::holds_alternative<BoolMember>(member)) return v.is_boolean();
  return fits_position(v);
}

std::string_view expected_type(const Member& member) {
  if (std::holds_alternative<StringMember>(member)) return "a string";
  if (std::holds_alternative<BoolMember>(member)) return "a boolean";
  return "a 32-bit integer";
}

// Stores a value that `fits` the member.
void assign(RawSettings& s, const Member& member, const Json& v) {
  if (auto m = std::get_if<StringMember>(&member)) {
    s.*(*m) = v.get<std::string>();
  } else if (auto b = std::get_if<BoolMember>(&member)) {
    s.*(*b) = v.get<bool>();
  } else {
    // The narrowing loses nothing, because fits_position has already bounded the value to 32 bits.
    s.*std::get<PositionMember>(member) = static_cast<int32_t>(v.get<int64_t>());
  }
}

// An unset member becomes null instead of being left out, so the answer keeps the key.
Json member_json(const RawSettings& s, const Member& member) {
  return std::visit(
      [&](auto m) -> Json {
        const auto& value = s.*m;
        return value ? Json(*value) : Json(nullptr);
      },
      member);
}

// The settings text read strictly: a JSON object without duplicate keys. Nothing at the path
// reads as nullopt.
Result<std::optional<Json>, DataFileError> read_settings_object(const std::filesystem::path& path) {
  auto text = read_optional_file(path);
  if (!text) return err(std::move(text.error()));
  // Success holding nullopt means no file; callers must tell it apart from the error, which means
  // a file that could not be used.
  if (!*text) return std::optional<Json>();
  auto parsed = parse_json_strict(**text, {.skip_byte_order_marks = true});
  if (!parsed) return err(DataFileError::parse(parsed.error().text()));
  if (!parsed->is_object()) {
    return err(DataFileError::parse(
        fmt::format("invalid type: {}, expected a settings object", parsed->type_name())));
  }
  return std::optional<Json>(std::move(*parsed));
}

// The session log names each ignored value once per run, not at every read.
void log_ignored_value(const std::string& message) {
  static std::mutex mu;
  static std::set<std::string> logged;
  {
    // The inner block releases the mutex before the log is written. Messages include a number's
    // value, so changing a wrong 5 to a wrong 7 logs a second line.
    std::lock_guard lock(mu);
    if (!logged.insert(message).second) return;
  }
  write_log_line("settings", fmt::format("value ignored, the key reads as unset: {}", message));
}

// Merges top-level keys only: {"zzz": {"deep": 1}} patched with {"zzz": {"new": 2}} keeps just
// "new". A null is stored as null, not erased, and keys absent from the patch stay, unknown ones
// included.
Status<DataFileError> merge_into_settings_file(const std::filesystem::path& path,
                                               const Json& patch) {
  std::lock_guard lock(data_file_lock());
  // A file that does not read as a settings object stays as it is: writing over it would lose
  // what the user may still repair.
  auto current = read_settings_object(path);
  if (!current) return err(std::move(current.error()));
  // A missing file starts as an empty object, so the first patch creates the settings.
  SortedJson doc = *current ? SortedJson(**current) : SortedJson::object();
  for (const auto& [key, value] : patch.items()) doc[key] = SortedJson(value);
  return write_json_atomic(path, doc, /*trailing_newline=*/true);
}

// "settings.unreadable-20250304T050607Z.json", with "-2", "-3", ... before ".json" after the
// first attempt.
std::filesystem::path set_aside_name(const std::filesystem::path& settings, std::string stamp,
                                     int attempt) {
  // Takes the stamp by value because it is edited: "2025-03-04T05:06:07Z" loses its dashes and
  // colons and becomes "20250304T050607Z".
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::string name = "settings.unreadable-" + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return settings.parent_path() / (name + ".json");
}

// Moves the overlay when the patch changed whether it may be moved freely.
void follow_freely_movable(const RawSettings& settings, bool freely, bool was,
                           SettingsPatchEffects& effects) {
  // Turning it on restores a position only when both coordinates are saved. A failed move is
  // printed and otherwise dropped, since the patch is already on disk by then.
  if (freely && !was) {
    if (effects.overlay_exists() && settings.overlay_position_x && settings.overlay_position_y) {
      auto r = effects.restore_overlay_position(*settings.overlay_position_x,
                                                *settings.overlay_position_y);
      if (!r) fmt::print(stderr, "[overlay] saved position restore failed: {}\n", r.error());
    }
  } else if (!freely && was) {
    if (effects.overlay_exists()) {
      auto r = effects.place_overlay_default();
      if (!r) fmt::print(stderr, "[overlay] automatic position restore failed: {}\n", r.error());
    }
  }
}

}  // namespace

// The one type rule for both directions: read_settings skips a key that fails it, settings_patch
// refuses the whole patch. Null and unknown keys pass.
Status<std::string> check_setting_value(std::string_view key, const Json& value) {
  const Field* field = find_field(key);
  if (field == nullptr || value.is_null() || fits(field->member, value)) return Unit{};
  // A number is shown by its value, since the type name alone would not explain why 12.5 or
  // 3000000000 is refused; other values are named by type only.
  std::string found = value.is_number() ? to_compact_json(value) : std::string(value.type_name());
  return err(fmt::format("invalid type for \"{}\": expected null or {}, found {}", key,
                         expected_type(field->member), found));
}

// Three outcomes: an error for an unusable file, nullopt for no file, and settings in which
// absent, null and wrong-typed keys are all unset.
Result<std::optional<RawSettings>, DataFileError> read_settings(const std::filesystem::path& path) {
  auto object = read_settings_object(path);
  if (!object) return err(std::move(object.error()));
  if (!*object) return std::optional<RawSettings>();
  RawSettings settings;
  for (const auto& [key, value] : (*object)->items()) {
    const Field* field = find_field(key);
    if (field == nullptr || value.is_null()) continue;
    // One hand-edited value of the wrong type costs that key only, not every setting.
    if (auto checked = check_setting_value(key, value); !checked) {
      log_ignored_value(checked.error());
      continue;
    }
    assign(settings, field->member, value);
  }
  return std::optional<RawSettings>(std::move(settings));
}

// Folds a missing and an unreadable file into the same defaults, without a word; callers that must
// tell them apart use read_settings.
RawSettings load_settings() {
  auto read = read_settings(settings_path());
  if (!read || !*read) return RawSettings{};
  return std::move(**read);
}

// Like load_settings, but leaves a trace in the log. A missing file counts as loaded, not as
// unreadable.
RawSettings load_settings_for_start() {
  const std::filesystem::path path = settings_path();
  auto read = read_settings(path);
  if (!read) {
    log_startup_mark(fmt::format("settings unreadable, the defaults are in use: {}: {}",
                                 path.string(), read.error().text()));
    return RawSettings{};
  }
  log_startup_mark("settings loaded");
  return *read ? std::move(**read) : RawSettings{};
}

Json settings_json(const RawSettings& settings) {
  Json out = Json::object();
  for (const Field& f : kFields) out[std::string(f.key)] = member_json(settings, f.member);
  return out;
}

// Null means there is no file; a file holding {} answers an object with every key null.
CommandResult settings_load() {
  auto read = read_settings(settings_path());
  if (!read) return err(data_file_error_json(read.error()));
  if (!*read) return Json(nullptr);
  return settings_json(**read);
}

// The order carries the guarantee: each value is checked, then the file is written, then the
// overlay is touched. An error in the first two steps returns before any effect is called.
CommandResult settings_patch(const Json& patch, SettingsPatchEffects& effects) {
  if (!patch.is_object()) {
    return err(data_file_error_json(DataFileError::parse("settings patch must be a JSON object")));
  }
  // A value the readers cannot take would make every later read fail, so it is refused whole.
  for (const auto& [key, value] : patch.items()) {
    if (auto checked = check_setting_value(key, value); !checked) {
      return err(data_file_error_json(DataFileError::parse(checked.error())));
    }
  }
  if (auto written = merge_into_settings_file(settings_path(), patch); !written) {
    return err(data_file_error_json(written.error()));
  }

  // Read back from the file because the patch may lack what the overlay needs, such as coordinates
  // saved earlier.
  RawSettings settings = load_settings();
  bool freely = settings.overlay_freely_movable.value_or(false);
  // Stores the new flag and returns the previous one, so the change is judged against what was
  // last applied, not against the old file.
  bool was = effects.exchange_overlay_freely_movable(freely);
  follow_freely_movable(settings, freely, was, effects);
  // Sent even when the flag did not change, because the patch may have altered
  // showOnlyWhileRecording; the visibility sync below runs for the same reason.
  effects.emit_event(
      "overlay:settings-changed",
      Json{{"freelyMovable", freely},
           {"showOnlyWhileRecording", settings.overlay_show_only_while_recording.value_or(false)}});
  effects.sync_overlay_visibility();
  return Json(nullptr);
}

}  // namespace talvero::store

namespace talvero::store {

CommandResult settings_set_aside(Clock& clock) {
  const std::filesystem::path path = settings_path();
  // Held over both the check and the move, so a patch cannot put a readable file in place between
  // them.
  std::lock_guard lock(data_file_lock());
  // Success includes a missing file and one with wrong-typed values, so neither is moved.
  if (read_settings(path)) return Json(nullptr);
  // Taken once, so the numbered names of all attempts share the same second.
  const std::string stamp = utc_timestamp(clock);
  for (int attempt = 1;; ++attempt) {
    const std::filesystem::path aside = set_aside_name(path, stamp, attempt);
    auto moved = platform::move_without_replacing(path, aside);
    if (moved) {
      write_log_line(
          "settings",
          fmt::format("unreadable file kept aside as {}; the defaults are in use", aside.string()));
      return Json(aside.string());
    }
    // Only a name already taken leads to another attempt. After name number 1000, that error is
    // answered like the others.
    if (moved.error().code != EEXIST || attempt >= kSetAsideAttempts) {
      return err(data_file_error_json(DataFileError::io(moved.error().message)));
    }
  }
}

}  // namespace talvero::store
