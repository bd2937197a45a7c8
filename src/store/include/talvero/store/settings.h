// The settings store: <data_root>/config/settings.json, the record `RawSettings` with 15
// optional keys.
//
// The front end is the only writer (`settings_patch` merges an object into the file under the
// data-file lock, then brings the overlay in line); native parts read the file whenever they
// need a value, through `read_settings` (errors reported) or `load_settings` (every failure
// reads as all keys unset). Keys the record does not know are ignored by the reader and kept by
// the patch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/clock.h"
#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/store/command_result.h"
#include "talvero/store/data_file_error.h"

namespace talvero::store {

// Every member unset (missing or null in the file) means the default of its reader.
struct RawSettings {
  std::optional<std::string> mic_label;
  std::optional<std::string> language;
  std::optional<std::string> transcription_engine;
  std::optional<std::string> hotkey;
  std::optional<std::string> correct_hotkey;
  std::optional<bool> sound_enabled;
  std::optional<std::string> sound_output_label;
  std::optional<bool> autostart_enabled;
  std::optional<bool> overlay_enabled;
  std::optional<bool> overlay_show_only_while_recording;
  std::optional<bool> overlay_freely_movable;
  std::optional<int32_t> overlay_position_x;
  std::optional<int32_t> overlay_position_y;
  std::optional<std::string> python_executable;
  std::optional<bool> startup_onboarding_done;

  friend bool operator==(const RawSettings&, const RawSettings&) = default;
};

// Nothing at the path (or the path cannot be queried): no settings. `Io` when the file cannot
// be read, `Parse` when it is no JSON object, has a key twice or trailing text. A known key with
// a value of the wrong type reads as unset, and the session log names it (once per run).
// Leading byte-order marks are skipped.
Result<std::optional<RawSettings>, DataFileError> read_settings(const std::filesystem::path& path);

// `read_settings(settings_path())`, with every failure and a missing file read as all unset.
RawSettings load_settings();

// `load_settings` for the engine start, which says in the session log what it read: the
// start-up mark "settings loaded", or for a file that cannot be read one that names the file and
// the error, every setting then being its default. The file is left as it is.
RawSettings load_settings_for_start();

// The 15 keys in their declared order, each with its value or null.
Json settings_json(const RawSettings& settings);

// Checks one patch member against its setting: null, or the JSON type the key holds (a string,
// a boolean, or an integer that fits 32 bits for the overlay position). Keys the record does
// not know pass. The error names the key.
Status<std::string> check_setting_value(std::string_view key, const Json& value);

// What a successful patch does beyond the file: the overlay's flag, its placement, the event to
// all windows and its visibility. The shell implements it.
class SettingsPatchEffects {
 public:
  virtual ~SettingsPatchEffects() = default;
  // Swaps the process-wide "overlay freely movable" flag to `freely`; returns the old value.
  virtual bool exchange_overlay_freely_movable(bool freely) = 0;
  // Whether the window "overlay" exists.
  virtual bool overlay_exists() = 0;
  virtual Status<std::string> restore_overlay_position(int32_t x, int32_t y) = 0;
  virtual Status<std::string> place_overlay_default() = 0;
  // Sends an event with its payload to all windows; a failure is dropped.
  virtual void emit_event(std::string_view name, const Json& payload) = 0;
  virtual void sync_overlay_visibility() = 0;
};

// Command settings_load: null when the file does not exist, else `settings_json`; a
// `DataFileError` answers its error object.
CommandResult settings_load();

// Command settings_patch: merges the top-level members of `patch` (an object) into the file,
// replacing each value whole, and writes it pretty-printed with sorted keys. A patch that is no
// object, or a member whose type does not fit its setting, answers the Parse error object and
// writes nothing; so does a file that exists but does not read as a JSON object without
// duplicate keys (Io or Parse: the file stays as it is). After the write the overlay is brought
// in line through `effects`.
CommandResult settings_patch(const Json& patch, SettingsPatchEffects& effects);

// Command settings_set_aside: the way out of a settings file that cannot be read. Under the
// data-file lock, such a file is moved beside itself as
// "settings.unreadable-<UTC time, e.g. 20250304T050607Z>.json" ("-2", "-3", ... before ".json"
// when that name is taken: an earlier one is never replaced), and the session log names it;
// the settings then read as their defaults and the next patch starts a new file. Answers the
// new path as text; null when the file reads (or is missing) and stays. A failed move answers
// the Io error object and leaves the file where it was.
CommandResult settings_set_aside(Clock& clock);

}  // namespace talvero::store
