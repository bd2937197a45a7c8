/*
 * Answers the load and save requests for the profile as JSON. A load gives null when there is no
 * file; a save writes the file first and then rebuilds the learned rules from it.
 */
#include "talvero/engine/learning/profile_commands.h"

#include <fmt/format.h>

#include <mutex>

#include "talvero/engine/learning/learned_rules.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::engine {

store::CommandResult profile_load() {
  auto loaded = load_profile(store::profile_path());
  if (!loaded) return err(store::data_file_error_json(loaded.error()));
  if (!*loaded) return Json(nullptr);
  return profile_json(**loaded);
}

store::CommandResult profile_save(CorrectionState& state, const RawProfile& profile) {
  {
    // Held for the file write only; the inner block releases it before the rules are rebuilt.
    std::lock_guard lock(store::data_file_lock());
    if (auto saved = save_profile(store::profile_path(), profile); !saved) {
      return err(store::data_file_error_json(saved.error()));
    }
  }
  // The profile is already on disk here, so a failed rebuild is logged and the save still
  // succeeds.
  if (auto refreshed = refresh_learned_rules(state); !refreshed) {
    store::write_log_line(
        "correction", fmt::format("learned rules could not be refreshed: {}", refreshed.error()));
  }
  return Json(nullptr);
}

}  // namespace talvero::engine
