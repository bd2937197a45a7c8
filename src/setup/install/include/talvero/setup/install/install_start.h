// The command package_install_start: checks the choice and the free disk space, fills the
// InstallState and starts the install thread "talvero-package-install". It never waits for the
// installation, nor for the run's report: progress and outcome come as events and through
// package_install_status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/bootwell/report/reporter.h"
#include "talvero/setup/install/install_run.h"
#include "talvero/store/command_result.h"
#include "talvero/store/install_check.h"

namespace talvero::setup {

struct InstallStart {
  std::shared_ptr<InstallState> state;
  platform::shell::App app;
  InstallPipeline pipeline;
  std::shared_ptr<EngineStarter> engine;
  // Free space where the packages go, in GiB; none: unknown, the check passes.
  std::function<std::optional<double>()> free_disk_gb;
  std::function<bootwell::Reporter(std::string package)> start_reporter;
  std::function<store::PackageStatus(store::PackageProfile)> package_status;
  Clock* clock = &system_clock();
  // What an earlier attempt already put on the disk for the package (its runtime, its model
  // files, the downloads its run reuses), in GiB; the disk check asks only for the rest. Null:
  // nothing.
  std::function<double(store::PackageProfile)> held_gb{};
};

// The package's runtime, model files and the downloads its run takes up again as they lie on
// the disk, in GiB.
double package_bytes_in_place_gb(store::PackageProfile profile);

// The program's pipeline: `install_package` with the program's hosts and local folder.
InstallPipeline program_install_pipeline();

// The real seams: the program's pipeline, the disk of local_app_data(), the install Reporter,
// the install check, the files in place.
InstallStart install_start_with_system(std::shared_ptr<InstallState> state,
                                       platform::shell::App app,
                                       std::shared_ptr<EngineStarter> engine);

// Null when the run started or one already runs; otherwise the German refusal.
store::CommandResult package_install_start(const InstallStart& start, std::string_view profile);

// The disk need of a package in GB: 6 ("cpu") or 14 ("nvidia-gpu").
int package_disk_need_gb(store::PackageProfile profile);

}  // namespace talvero::setup
