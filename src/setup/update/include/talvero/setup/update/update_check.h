// The update check: once per start, on its own thread, ask the updater add-on for a newer
// version and, when there is one, download and verify it and store it in the staging folder
// with its signature beside it, for the next start. Every outcome is one line in the session log
// under the tag "update"; nothing else sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "talvero/platform/minisign.h"
#include "talvero/platform/shell/updater.h"
#include "talvero/setup/update/staged_files.h"

namespace talvero::setup {

using UpdaterFactory =
    std::function<Result<platform::shell::Updater, platform::shell::UpdaterError>(
        std::chrono::milliseconds timeout)>;

struct UpdateCheckOptions {
  // False for a build without an update host (see `names_real_host`): then the check runs only when
  // TALVERO_UPDATE_ENDPOINT names one, and otherwise ends with one line, asking nothing.
  bool build_names_update_host = true;
  fs::path ready_dir;               // the staging folder
  platform::MinisignPublicKey key;  // what an installer already staged must verify against
  UpdaterFactory build_updater;
  std::chrono::milliseconds check_timeout{10000};
  std::chrono::milliseconds download_timeout{300000};
  std::uint64_t size_cap = kPackageSizeCap;
};

void check_and_stage_update(const UpdateCheckOptions& options);

}  // namespace talvero::setup
