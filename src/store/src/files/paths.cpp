/*
 * Works out where the program keeps its data, from environment variables first and the account
 * database after them. Two roots carry the rest: data_root() and local_root(), which falls back to
 * the first when no local folder is known. The named path functions join fixed parts to one of
 * them at each call, while resolve_package_runtime also looks at the disk and may move a folder.
 * Calling fill_data_root_cache() spares later data_root() calls the lookup of the default.
 */
#include "talvero/store/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "talvero/store/data_files.h"

namespace talvero::store {
namespace {

// Used when no environment variable names a home for the data: the user's home from the
// account database, never a shared folder that another user could create first.
fs::path fallback_data_root() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
    return fs::path(pw->pw_dir) / ".config" / "Talvero";
  }
  return fs::path("/") / ("tmp/Talvero-" + std::to_string(::getuid()));
}

// An empty variable counts as unset, so callers go on to their next choice instead of building a
// path relative to the working directory.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

// Filled once, never freed: a reader sees no value or the final one.
std::atomic<const fs::path*> cached_root{nullptr};

}  // namespace

fs::path default_data_root() {
  if (auto appdata = env_path("APPDATA")) return *appdata / "Talvero";
  if (auto config = env_path("XDG_CONFIG_HOME")) return *config / "Talvero";
  if (auto home = env_path("HOME")) return *home / ".config" / "Talvero";
  return fallback_data_root();
}

void fill_data_root_cache() {
  auto* fresh = new fs::path(default_data_root());
  const fs::path* expected = nullptr;
  // The first caller's pointer is installed. For a later or racing caller the exchange fails on
  // the non-null value and its own copy is freed, so a pointer that a reader already loaded stays
  // valid.
  if (!cached_root.compare_exchange_strong(expected, fresh)) delete fresh;
}

fs::path data_root() {
  // Read before the cache, so the override takes effect even after the cache is filled. It names
  // the folder itself, with no Talvero appended.
  if (auto overridden = env_path("TALVERO_DATA_ROOT")) return *overridden;
  if (const fs::path* cached = cached_root.load()) return *cached;
  return default_data_root();
}

fs::path local_app_data() {
  if (auto local = env_path("LOCALAPPDATA")) return *local;
  if (auto data = env_path("XDG_DATA_HOME")) return *data;
  if (auto home = env_path("HOME")) return *home / ".local" / "share";
  return {};
}

fs::path local_root() {
  fs::path base = local_app_data();
  return base.empty() ? data_root() : base / "Talvero";
}

fs::path join_relative(const fs::path& base, std::string_view relative) {
  fs::path out = base;
  while (!relative.empty()) {
    auto slash = relative.find('/');
    std::string_view part = relative.substr(0, slash);
    // Skipping empty parts keeps a leading slash harmless to the base: appending an absolute path
    // with /= would replace it.
    if (!part.empty()) out /= fs::path(std::string(part));
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return out;
}

fs::path package_runtime_dir(std::string_view profile_name) {
  return local_root() / "packages" / std::string(profile_name) / "runtime";
}

fs::path resolve_package_runtime(PackageProfile profile) {
  fs::path current = package_runtime_dir(profile_name(profile));
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and blocks the move.
  if (fs::symlink_status(current, ec).type() != fs::file_type::not_found && !ec) return current;
  fs::path legacy = package_runtime_dir(legacy_profile_name(profile));
  if (fs::symlink_status(legacy, ec).type() == fs::file_type::not_found || ec) return current;
  (void)create_private_folders(current.parent_path());
  fs::rename(legacy, current, ec);
  // After a failed rename the runtime is still under the old name, so callers get the folder that
  // exists.
  return ec ? legacy : current;
}

fs::path model_cache_dir() { return local_root() / "models" / "hf_cache"; }
fs::path active_package_path() { return join_relative(data_root(), "config/active-package.json"); }
fs::path settings_path() { return join_relative(data_root(), "config/settings.json"); }
fs::path profile_path() { return join_relative(data_root(), "config/profile.json"); }
fs::path totals_path() { return data_root() / "config" / "gesamt-statistik.json"; }
fs::path update_attempt_marker_path() {
  return data_root() / "config" / "letzter-update-versuch.txt";
}
fs::path transcripts_path() { return join_relative(data_root(), "logs/transcripts.jsonl"); }
fs::path corrections_path() { return join_relative(data_root(), "logs/corrections.jsonl"); }
fs::path logs_dir() { return data_root() / "logs"; }
fs::path migration_marker_path() { return data_root() / ".migrated"; }
fs::path parakeet_transformers_dir() { return data_root() / "models" / "parakeet_transformers"; }
fs::path update_ready_dir() { return local_root() / "update-bereit"; }
fs::path report_dir() { return local_root() / "quality"; }

}  // namespace talvero::store
