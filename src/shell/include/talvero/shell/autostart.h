// Autostart with the desktop session: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/talvero.desktop (~/.config/autostart/ when XDG_CONFIG_HOME is unset,
// empty or relative), whose command is the program's own path, quoted, and "--background".
//
// Autostart reads as on only when the entry exists, is not hidden, and its command is this
// program's own path. Error texts are English and end with the system's text; they go to the
// front end as the commands' error values. Nothing is logged.
#pragma once

#include <filesystem>
#include <string>

#include "talvero/common/result.h"
#include "talvero/store/command_result.h"

namespace talvero::shell {

// The entry's path, or "autostart folder unknown: HOME is not set".
Result<std::filesystem::path, std::string> autostart_entry_path();

// The entry's whole content for `program`, its Exec line "\"{program}\" --background" quoted and
// escaped as desktop entries require.
std::string autostart_entry_content(const std::filesystem::path& program);

// Whether the entry at `entry` starts `program`. A missing entry reads as false; an unreadable
// one fails with "autostart read failed: {}".
Result<bool, std::string> read_autostart_entry(const std::filesystem::path& entry,
                                               const std::filesystem::path& program);

// Writes (enabled) or removes the entry for `program`, then reads it back. Errors:
// "autostart write failed: {}", "autostart delete failed: {}", and those of the read.
Result<bool, std::string> write_autostart_entry(const std::filesystem::path& entry,
                                                const std::filesystem::path& program, bool enabled);

// Command autostart_get: whether autostart is on, for the running program file.
store::CommandResult autostart_get();

// Command autostart_set (`enabled`): writes or removes the entry, then answers as autostart_get.
// A failure to determine the program file answers the system's text alone.
store::CommandResult autostart_set(bool enabled);

}  // namespace talvero::shell
