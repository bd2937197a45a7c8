/*
 * Turns an install record into JSON and back, and guards the file that holds the newest one.
 * Writing goes through one ordered object, and the two forms differ only in layout. Reading parses
 * the text strictly, then runs one Reader per object; they share a single error string, and the
 * whole record is refused once it is filled. Both file writers hold one mutex of the process,
 * while the file reader takes none, so the compare-and-replace can call it with the mutex held.
 */
#include "talvero/bootwell/report/install_report.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include "talvero/platform/atomic_file.h"

namespace talvero::bootwell {

namespace {

// Used in both directions, so a status is written and read with one spelling. The length must
// match the rows: a row too few leaves an entry of kStarted with empty text, and then "" would
// parse as kStarted.
constexpr std::array<std::pair<InstallStatus, std::string_view>, 5> kStatusTexts{{
    {InstallStatus::kStarted, "started"},
    {InstallStatus::kRunning, "running"},
    {InstallStatus::kSucceeded, "succeeded"},
    {InstallStatus::kFailed, "failed"},
    {InstallStatus::kInterrupted, "interrupted"},
}};

template <typename T>
Json optional_json(const std::optional<T>& value) {
  // No value becomes null, so the key stays in the output.
  return value ? Json(*value) : Json(nullptr);
}

Json device_json(const DeviceProfile& d) {
  Json j = Json::object();
  j["windowsVersion"] = optional_json(d.windows_version);
  j["windowsRelease"] = optional_json(d.windows_release);
  j["windowsEdition"] = optional_json(d.windows_edition);
  j["windowsBuild"] = optional_json(d.windows_build);
  j["architecture"] = d.architecture;
  j["cpuName"] = optional_json(d.cpu_name);
  j["cpuLogicalCores"] = optional_json(d.cpu_logical_cores);
  j["totalRamBytes"] = optional_json(d.total_ram_bytes);
  // No GPUs gives [], not null; read_device refuses null here.
  j["gpuNames"] = d.gpu_names;
  j["gpuMemoryBytes"] = optional_json(d.gpu_memory_bytes);
  j["freeDiskBytes"] = optional_json(d.free_disk_bytes);
  j["talveroVersion"] = d.talvero_version;
  j["setupVersion"] = d.setup_version;
  return j;
}

Json step_json(const InstallStep& s) {
  Json j = Json::object();
  j["stage"] = s.stage;
  j["message"] = s.message;
  j["enteredAtUnixSeconds"] = s.entered_at_unix_seconds;
  j["finishedAtUnixSeconds"] = optional_json(s.finished_at_unix_seconds);
  j["durationSeconds"] = optional_json(s.duration_seconds);
  return j;
}

// Reads the members of one object under the rules; the first failure sticks.
class Reader {
 public:
  // Keeps references to the object and the error, so both must outlive the Reader. `where` is put
  // before each message, as in "steps[1]: durationSeconds is negative".
  Reader(const Json& object, std::string where, std::string& error)
      : object_(object), where_(std::move(where)), error_(error) {}

  // A required key: present and not null. An optional one: missing or null is absent.
  const Json* find(const char* key, bool required) {
    // Null counts as missing, so a required key set to null is reported as "missing". The pointer
    // returned points into the object.
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
      if (required) fail(std::string("missing ") + key);
      return nullptr;
    }
    return &*it;
  }

  // The result tells the caller whether `out` was filled, so that runId and status can be checked
  // further.
  bool text(const char* key, std::string& out) {
    const Json* v = find(key, true);
    return v && text_value(key, *v, out);
  }
  // Chosen when the field is optional. Absence leaves it empty without an error, but a value of
  // the wrong type still fails the record.
  void text(const char* key, std::optional<std::string>& out) {
    std::string s;
    if (const Json* v = find(key, false); v && text_value(key, *v, s)) out = std::move(s);
  }
  template <typename T>
  bool number(const char* key, T& out) {
    const Json* v = find(key, true);
    return v && number_value(key, *v, out);
  }
  // More specialised than the template above, so optional fields land here; T, and with it the
  // range, comes from the field.
  template <typename T>
  void number(const char* key, std::optional<T>& out) {
    T n{};
    if (const Json* v = find(key, false); v && number_value(key, *v, n)) out = n;
  }

  bool text_value(const char* key, const Json& v, std::string& out) {
    if (!v.is_string()) return fail(std::string(key) + " is not a string");
    out = v.get<std::string>();
    return true;
  }

  template <typename T>
  bool number_value(const char* key, const Json& v, T& out) {
    uint64_t n = 0;
    // Unsigned is asked first: 18446744073709551615 read as int64_t would be -1 and be refused as
    // negative. A number such as 2.0 is held as floating point and ends in the last branch.
    if (v.is_number_unsigned()) {
      n = v.get<uint64_t>();
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      n = static_cast<uint64_t>(v.get<int64_t>());
    } else if (v.is_number_integer()) {
      return fail(std::string(key) + " is negative");
    } else {
      return fail(std::string(key) + " is not an unsigned integer");
    }
    // Compared at 64 bits before narrowing: for a uint8_t field 300 > 255 fails, where the cast
    // alone would store 44.
    if (n > std::numeric_limits<T>::max()) return fail(std::string(key) + " is out of range");
    out = static_cast<T>(n);
    return true;
  }

  bool fail(const std::string& what) {
    // An empty string means no failure so far. Later fields are still read, but their messages are
    // dropped.
    if (error_.empty()) error_ = where_ + what;
    return false;
  }

 private:
  const Json& object_;
  std::string where_;
  std::string& error_;
};

// `error` must be empty on entry, since any text in it makes the step fail.
std::optional<InstallStep> read_step(const Json& j, std::size_t index, std::string& error) {
  std::string where = "steps[" + std::to_string(index) + "]: ";
  if (!j.is_object()) {
    error = where + "not an object";
    return std::nullopt;
  }
  Reader r(j, where, error);
  InstallStep s;
  r.text("stage", s.stage);
  r.text("message", s.message);
  r.number("enteredAtUnixSeconds", s.entered_at_unix_seconds);
  r.number("finishedAtUnixSeconds", s.finished_at_unix_seconds);
  r.number("durationSeconds", s.duration_seconds);
  // The shared error is tested because the optional reads return nothing.
  if (!error.empty()) return std::nullopt;
  return s;
}

std::optional<DeviceProfile> read_device(const Json& j, std::string& error) {
  if (!j.is_object()) {
    error = "device: not an object";
    return std::nullopt;
  }
  Reader r(j, "device: ", error);
  DeviceProfile d;
  r.text("windowsVersion", d.windows_version);
  r.text("windowsRelease", d.windows_release);
  r.text("windowsEdition", d.windows_edition);
  r.text("windowsBuild", d.windows_build);
  r.text("architecture", d.architecture);
  r.text("cpuName", d.cpu_name);
  r.number("cpuLogicalCores", d.cpu_logical_cores);
  r.number("totalRamBytes", d.total_ram_bytes);
  // When the key is missing, find has already recorded the failure.
  if (const Json* names = r.find("gpuNames", true)) {
    if (!names->is_array()) {
      r.fail("gpuNames is not an array");
    } else {
      for (const Json& name : *names) {
        std::string s;
        if (!r.text_value("gpuNames", name, s)) break;
        d.gpu_names.push_back(std::move(s));
      }
    }
  }
  r.number("gpuMemoryBytes", d.gpu_memory_bytes);
  r.number("freeDiskBytes", d.free_disk_bytes);
  r.text("talveroVersion", d.talvero_version);
  r.text("setupVersion", d.setup_version);
  if (!error.empty()) return std::nullopt;
  return d;
}

}  // namespace

std::string_view install_status_text(InstallStatus status) {
  for (const auto& [s, text] : kStatusTexts) {
    if (s == status) return text;
  }
  // Reached only by a value without a row in the table.
  return "started";
}

std::optional<InstallStatus> parse_install_status(std::string_view text) {
  for (const auto& [s, t] : kStatusTexts) {
    if (t == text) return s;
  }
  return std::nullopt;
}

bool is_run_id(std::string_view text) {
  // The length test also refuses empty text, for which all_of alone would be true. Explicit ranges
  // keep capitals out.
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Json install_snapshot_json(const InstallSnapshot& s) {
  Json j = Json::object();
  j["schemaVersion"] = s.schema_version;
  j["runId"] = s.run_id;
  j["package"] = s.package;
  j["status"] = install_status_text(s.status);
  j["stage"] = s.stage;
  j["progressPercent"] = s.progress_percent;
  j["startedAtUnixSeconds"] = s.started_at_unix_seconds;
  j["updatedAtUnixSeconds"] = s.updated_at_unix_seconds;
  j["durationSeconds"] = s.duration_seconds;
  j["bytesDownloaded"] = optional_json(s.bytes_downloaded);
  j["bytesTotal"] = optional_json(s.bytes_total);
  j["error"] = optional_json(s.error);
  // Unlike the optional values above, a missing device leaves no key at all.
  if (s.device) j["device"] = device_json(*s.device);
  Json steps = Json::array();
  for (const InstallStep& step : s.steps) steps.push_back(step_json(step));
  j["steps"] = std::move(steps);
  return j;
}

std::string install_snapshot_file_form(const InstallSnapshot& snapshot) {
  return to_pretty_json(install_snapshot_json(snapshot));
}

std::string install_snapshot_upload_form(const InstallSnapshot& snapshot) {
  return to_compact_json(install_snapshot_json(snapshot));
}

Result<InstallSnapshot, std::string> parse_install_snapshot(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return err(parsed.error().text());
  const Json& j = *parsed;
  if (!j.is_object()) return err(std::string("the report is not an object"));
  std::string error;
  Reader r(j, "", error);
  InstallSnapshot s;
  r.number("schemaVersion", s.schema_version);
  // The run id names the upload: only the form a run makes is taken.
  if (r.text("runId", s.run_id) && !is_run_id(s.run_id)) r.fail("runId is no run id");
  r.text("package", s.package);
  std::string status;
  if (r.text("status", status)) {
    if (auto st = parse_install_status(status)) {
      s.status = *st;
    } else {
      r.fail("unknown status " + status);
    }
  }
  r.text("stage", s.stage);
  r.number("progressPercent", s.progress_percent);
  r.number("startedAtUnixSeconds", s.started_at_unix_seconds);
  r.number("updatedAtUnixSeconds", s.updated_at_unix_seconds);
  r.number("durationSeconds", s.duration_seconds);
  r.number("bytesDownloaded", s.bytes_downloaded);
  r.number("bytesTotal", s.bytes_total);
  r.text("error", s.error);
  // Must come before the nested objects: read_device and read_step take any text in `error` as
  // their own failure.
  if (!error.empty()) return err(error);
  if (const Json* device = r.find("device", false)) {
    s.device = read_device(*device, error);
    if (!s.device) return err(error);
  }
  // A missing list is an empty one; null is not a list.
  if (auto it = j.find("steps"); it != j.end()) {
    if (!it->is_array()) return err(std::string("steps is not an array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto step = read_step((*it)[i], i, error);
      if (!step) return err(error);
      s.steps.push_back(std::move(*step));
    }
  }
  return s;
}

namespace {

// The Reporter's thread and the resend command both write the file.
std::mutex& latest_install_writers() {
  // Built on first use, which the language makes thread-safe. It orders threads of this process
  // only.
  static std::mutex writers;
  return writers;
}

}  // namespace

Status<platform::SystemError> write_latest_install(const std::filesystem::path& folder,
                                                   const InstallSnapshot& snapshot) {
  // Built before locking, so the mutex is held only for the file work.
  std::string content = install_snapshot_file_form(snapshot);
  std::lock_guard lock(latest_install_writers());
  return platform::write_file_atomic(folder / kLatestInstallFile, content);
}

Result<InstallSnapshot, std::string> read_latest_install(const std::filesystem::path& folder) {
  auto text =
      platform::read_whole_file((folder / kLatestInstallFile).string(), kMaxLatestInstallBytes);
  if (!text) return err(std::move(text).error().message);
  return parse_install_snapshot(*text);
}

Result<bool, platform::SystemError> replace_latest_install(const std::filesystem::path& folder,
                                                           const InstallSnapshot& expected,
                                                           const InstallSnapshot& replacement) {
  std::string content = install_snapshot_file_form(replacement);
  std::lock_guard lock(latest_install_writers());
  // Read under the lock, so no writer of this process can slip in between the comparison and the
  // write.
  auto current = read_latest_install(folder);
  // Parsed records are compared, so layout and unknown keys don't count, but one added step does.
  // An unreadable file gives false, not an error.
  if (!current || *current != expected) return false;
  // Calling write_latest_install here would lock the same non-recursive mutex twice.
  auto written = platform::write_file_atomic(folder / kLatestInstallFile, content);
  if (!written) return err(std::move(written).error());
  return true;
}

}  // namespace talvero::bootwell
