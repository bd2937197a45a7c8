/*
 * Answers the commands that quit the app, open its main window and report the data folder, handing
 * the work to other functions and turning the outcome into a command result.
 */
#include "talvero/shell/inline_handlers.h"

#include "talvero/common/text.h"
#include "talvero/shell/main_window.h"
#include "talvero/shell/tray.h"
#include "talvero/store/paths.h"

namespace talvero::shell {

store::CommandResult app_quit(const App& app) {
  request_app_exit(app);
  return Json(nullptr);
}

store::CommandResult open_main_window(const App& app) {
  if (auto shown = show_main_window(app); !shown) return err(Json(std::move(shown).error()));
  return Json(nullptr);
}

// Bytes that are not UTF-8 become U+FFFD, because JSON text has to be Unicode.
store::CommandResult data_root_get() { return Json(text::utf8_lossy(store::data_root().string())); }

}  // namespace talvero::shell
