/*
 * Switches the program's start at login through one desktop-entry file, whose presence and content
 * are the state. The two commands find the entry's path and the running program's path, then read
 * or write the entry, and a failure on the way comes back as a JSON string. A write ends with a
 * read, so the answer to a set is what the file now says, not what was asked for.
 */
#include "talvero/shell/autostart.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "autostart_entry.h"
#include "talvero/platform/process.h"
#include "talvero/store/data_files.h"

namespace talvero::shell {

namespace fs = std::filesystem;

namespace {

Result<bool, std::string> remove_entry(const fs::path& entry) {
  std::error_code ec;
  // With an error code, a missing file is no error, so switching off twice succeeds. The true
  // below means only that nothing failed.
  fs::remove(entry, ec);
  if (ec) return err(fmt::format("autostart delete failed: {}", ec.message()));
  return true;
}

store::CommandResult as_command_result(Result<bool, std::string> r) {
  if (!r) return err(Json(std::move(r).error()));
  return Json(*r);
}

}  // namespace

Result<fs::path, std::string> autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // A relative value counts as unset, as the XDG base directory rules ask, so "relative/config"
  // falls back to HOME.
  if (config != nullptr && *config != '\0' && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return err(std::string("autostart folder unknown: HOME is not set"));
    }
    base = fs::path(home) / ".config";
  }
  return base / "autostart" / "talvero.desktop";
}

std::string autostart_entry_content(const fs::path& program) {
  // The command-line quoting comes first and the string escapes go over the whole value
  // afterwards; reading undoes them in reverse. The path /opt/a$b becomes "/opt/a\$b" here and is
  // stored as "/opt/a\\$b".
  std::string exec = quote_exec_argument(program.string()) + " --background";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Talvero\n"
      "Exec={}\n",
      escape_entry_value(exec));
}

Result<bool, std::string> read_autostart_entry(const fs::path& entry, const fs::path& program) {
  auto text = store::read_whole_file(entry, store::kMaxConfigFileBytes);
  if (!text) {
    if (text.error().not_found) return false;
    return err(fmt::format("autostart read failed: {}", text.error().error.message));
  }
  // Hidden outranks Exec wherever it stands in the group, so an entry that names this program
  // still reads as off.
  if (desktop_entry_value(*text, "Hidden") == "true") return false;
  auto exec = desktop_entry_value(*text, "Exec");
  if (!exec) return false;
  auto args = split_exec(*exec);
  return args && !args->empty() && args->front() == program.string();
}

Result<bool, std::string> write_autostart_entry(const fs::path& entry, const fs::path& program,
                                                bool enabled) {
  if (enabled) {
    if (auto w = store::write_file_atomic(entry, autostart_entry_content(program)); !w) {
      return err(fmt::format("autostart write failed: {}", w.error().message));
    }
  } else if (auto r = remove_entry(entry); !r) {
    return r;
  }
  return read_autostart_entry(entry, program);
}

store::CommandResult autostart_get() {
  auto entry = autostart_entry_path();
  if (!entry) return err(Json(std::move(entry).error()));
  auto program = platform::current_exe_path();
  if (!program) return err(Json(program.error().message));
  return as_command_result(read_autostart_entry(*entry, *program));
}

store::CommandResult autostart_set(bool enabled) {
  auto entry = autostart_entry_path();
  if (!entry) return err(Json(std::move(entry).error()));
  auto program = platform::current_exe_path();
  if (!program) return err(Json(program.error().message));
  return as_command_result(write_autostart_entry(*entry, *program, enabled));
}

}  // namespace talvero::shell
