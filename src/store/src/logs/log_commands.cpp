/*
 * Answers the diagnostics commands of the user interface: writing a line to the session log,
 * naming the log's path and showing its folder. The log itself is kept elsewhere; these functions
 * shape the input and turn failures into JSON answers.
 */
#include "talvero/store/log_commands.h"

#include <fmt/format.h>

#include <system_error>

#include "talvero/common/text.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::store {

std::string ui_log_tag(std::string_view level) {
  // The caller's text never gets into the tag itself: "warn] [app" matches no known level and ends
  // up as ui:info.
  for (std::string_view known : {"info", "warn", "error"}) {
    if (level == known) return fmt::format("ui:{}", known);
  }
  return "ui:info";
}

CommandResult diagnostics_log(std::string_view level, std::string_view message,
                              std::optional<std::string_view> context) {
  // Trimming serves the emptiness test alone; a context of " x " is written with its blanks.
  if (context && !text::trim(*context).empty()) {
    write_log_line(ui_log_tag(level), fmt::format("{} | {}", message, *context));
  } else {
    write_log_line(ui_log_tag(level), message);
  }
  return Json(nullptr);
}

CommandResult diagnostics_log_path() {
  auto path = session_log_path();
  if (!path) return Json(nullptr);
  return Json(text::utf8_lossy(path->string()));
}

CommandResult diagnostics_open_log_folder(const FolderOpener& open_folder) {
  std::filesystem::path folder;
  // The open log's own folder goes first, as the data root may have changed since the log was
  // opened.
  if (auto path = session_log_path(); path && path->has_parent_path()) {
    folder = path->parent_path();
  } else {
    folder = logs_dir();
  }
  if (auto made = create_private_folders(folder); !made) {
    return err(
        Json(fmt::format("Log-Ordner konnte nicht vorbereitet werden: {}", made.error().message)));
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  // Better a relative folder than none: the opener still gets the path as it stands.
  if (ec) absolute = folder;
  if (auto opened = open_folder(absolute); !opened) {
    return err(Json(fmt::format("Ordner konnte nicht geöffnet werden: {}", opened.error())));
  }
  return Json(nullptr);
}

}  // namespace talvero::store
