// The staged update at start: a newer installer that an earlier run's update check stored in the
// staging folder is verified again, copied into a fresh private folder, started detached as
// "/bin/sh <copy> /S /R /UPDATE [/ARGS <own arguments>…]" and the program ends with exit
// code 0. A marker remembers the version started, so an installer that started but did not
// install is not started again at every later start; it is reset when the start itself fails.
//
// Every line goes to the session log under the tag "update".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "talvero/platform/minisign.h"
#include "talvero/platform/process.h"
#include "talvero/setup/update/staged_files.h"

namespace talvero::setup {

struct StagedUpdateOptions {
  fs::path ready_dir;  // the staging folder
  fs::path marker;     // the attempt marker
  std::string running_version;
  platform::MinisignPublicKey key;
  std::vector<std::string> own_args;  // the program's arguments, its path not counted
  // The installed program's folder, handed to the installer as TALVERO_INSTALL_DIR.
  fs::path install_dir;
  // Added to the installer's environment (and so to the program it relaunches).
  std::vector<std::pair<std::string, std::string>> env_add;
  fs::path copy_parent = fs::temp_directory_path();  // where the private copy's folder is made
  std::uint64_t size_cap = kPackageSizeCap;
  platform::ProcessSpawner* spawner = &platform::system_process_spawner();
  // Ends the process once the installer runs: flushes stdio and exits with code 0.
  std::function<void()> end_process;
};

// Returns when no installer was started; otherwise `end_process` is called and, when that
// returns (tests), so does this.
void install_staged_update(const StagedUpdateOptions& options);

// Flushes every stdio stream and ends the process at once with exit code 0.
[[noreturn]] void end_process_for_installer();

}  // namespace talvero::setup
