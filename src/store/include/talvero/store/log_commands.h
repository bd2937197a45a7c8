// The front end's commands on the session log: diagnostics_log, diagnostics_log_path and
// diagnostics_open_log_folder, as plain handlers that the dispatcher calls with the taken
// arguments.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/store/command_result.h"

namespace talvero::store {

// Shows a folder in the desktop's file manager (on Linux `xdg-open <absolute folder>`, started
// without a shell and not waited for). The error is the system's text.
using FolderOpener = std::function<Status<std::string>(const std::filesystem::path& folder)>;

// "ui:" and the front end's level when it is one of "info", "warn" and "error", else "ui:info":
// a page's text never becomes part of the tag.
std::string ui_log_tag(std::string_view level);

// Writes `message`, or "{message} | {context}" when the context is not blank, under
// `ui_log_tag(level)`, bounded as every log line is. Answers null; never fails.
CommandResult diagnostics_log(std::string_view level, std::string_view message,
                              std::optional<std::string_view> context);

// The open log's path as text (invalid UTF-8 replaced), or null when no log is open.
CommandResult diagnostics_log_path();

// Creates and opens the folder of the open log, else <data_root>/logs. Answers null, or
// "Log-Ordner konnte nicht vorbereitet werden: {}" / "Ordner konnte nicht geöffnet werden: {}".
CommandResult diagnostics_open_log_folder(const FolderOpener& open_folder);

}  // namespace talvero::store
