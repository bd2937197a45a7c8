/*
 * Decides whether an install may start and puts it on a thread of its own. package_install_start
 * parses the word, then under the InstallState's mutex tests for a running install, makes the
 * reporter, weighs the free disk space and fills the record. After that it sees to the active
 * package, logs, and spawns the thread that calls run_package_install. Disk, package status,
 * reporter, clock and pipeline come in through InstallStart, which install_start_with_system fills
 * with the real ones. A null answer means that an install is under way, begun by this call or by
 * an earlier one.
 */
#include "talvero/setup/install/install_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/pipeline/reused_downloads.h"
#include "talvero/common/thread.h"
#include "talvero/setup/install/install_settings.h"
#include "talvero/setup/install/package_commands.h"
#include "talvero/setup/probe/hardware.h"
#include "talvero/setup/report/report_settings.h"
#include "talvero/store/active_package.h"
#include "talvero/store/install_check.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::setup {

namespace {

std::optional<uint64_t> unix_ms(Clock& clock) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch())
          .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number as
  // unsigned.
  if (ms < 0) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

// Whole GB, a tie to the even neighbour.
long long whole_gb(double gb) { return std::llround(std::nearbyint(gb)); }

bootwell::InstallProfile install_profile(store::PackageProfile profile) {
  return profile == store::PackageProfile::kNvidiaGpu ? bootwell::InstallProfile::kNvidiaGpu
                                                      : bootwell::InstallProfile::kCpu;
}

}  // namespace

// The need of an install from nothing; package_install_start takes off what is already in place.
int package_disk_need_gb(store::PackageProfile profile) {
  return profile == store::PackageProfile::kNvidiaGpu ? 14 : 6;
}

InstallPipeline program_install_pipeline() {
  return [](store::PackageProfile profile, bootwell::ProgressSink& sink,
            RuntimeChangeHook before_change) {
    // Built when the install runs, not when the pipeline is made, so the environment overrides are
    // read at that moment.
    bootwell::PipelineSettings settings = pipeline_settings();
    settings.before_runtime_change = std::move(before_change);
    return bootwell::install_package(install_profile(profile), settings, sink);
  };
}

InstallStart install_start_with_system(std::shared_ptr<InstallState> state,
                                       platform::shell::App app,
                                       std::shared_ptr<EngineStarter> engine) {
  return InstallStart{
      std::move(state),
      std::move(app),
      program_install_pipeline(),
      std::move(engine),
      [] { return probe::free_disk_gb(); },
      [](std::string package) { return start_install_reporter(std::move(package)); },
      [](store::PackageProfile p) { return store::package_status(p); },
      &system_clock(),
      [](store::PackageProfile p) { return package_bytes_in_place_gb(p); }};
}

double package_bytes_in_place_gb(store::PackageProfile profile) {
  // Another package's downloads (the torch wheels stay after its install) are no part of it.
  uint64_t bytes =
      bootwell::dir_size(store::package_runtime_dir(store::profile_name(profile))) +
      bootwell::dir_size(store::package_model_dir(profile)) +
      bootwell::reused_download_bytes(install_profile(profile), store::local_root() / "downloads");
  // Counts in units of 2^30 bytes: 3221225472 bytes give 3.0.
  return static_cast<double>(bytes) / static_cast<double>(1ull << 30);
}

store::CommandResult package_install_start(const InstallStart& start, std::string_view word) {
  std::optional<store::PackageProfile> profile = install::parse_profile_word(word);
  if (!profile) return err(Json("Unbekannte Auswahl."));
  std::string name(store::profile_name(*profile));

  bool already_running = false;
  bootwell::Reporter reporter;
  std::optional<std::string> refusal;
  // One hold from the running test until the record is filled: two starts never both pass.
  start.state->update([&](InstallState::Fields& f) {
    if (f.running) {
      already_running = true;
      return;
    }
    // Made after the running test, so a second start creates no reporter. This and the calls below
    // run with the state's mutex held and must not use the InstallState themselves, since
    // std::mutex is not recursive.
    reporter = start.start_reporter(name);
    // A package whose runtime is ready skips the disk check.
    if (!start.package_status(*profile).runtime_ready) {
      std::optional<double> free = start.free_disk_gb();
      // What an earlier attempt left in place is no longer to come.
      double held = free && start.held_gb ? start.held_gb(*profile) : 0.0;
      // For the GPU package with 3.2 GB in place, 14 - 3.2 leaves 10.8. With 9.6 GB free the start
      // is refused, and the text names 11 and 10 GB. If more is in place than the package needs,
      // the need is 0. An unknown free space does not refuse.
      double need = std::max(0.0, package_disk_need_gb(*profile) - held);
      if (free && need > *free) {
        refusal = fmt::format(
            "Auf deinem PC ist zu wenig Speicherplatz frei. Es werden etwa {} GB benötigt, frei "
            "sind {} GB.",
            whole_gb(need), whole_gb(*free));
        // Leaves before the fields are set, so the record of an earlier run stays as it was.
        return;
      }
    }
    f.running = true;
    f.profile = name;
    f.error.reset();
    f.done = false;
    f.started_at_ms = unix_ms(*start.clock);
  });
  if (already_running) return Json(nullptr);
  if (refusal) {
    // Outside the lock, and without waiting for the report: the window stays responsive.
    reporter.send_failure(*refusal);
    return err(Json(*refusal));
  }

  // A machine without a working package points at this one from the start.
  auto active = store::read_active_package();
  // The active package must itself be installed. If it is, it stays active during the install, and
  // run_package_install switches over after success.
  bool working = active.ok() && active->has_value() && start.package_status(**active).installed;
  // A failure is ignored here because run_package_install writes the file again at the end, where
  // a failure counts.
  if (!working) (void)store::write_active_package(*profile);
  store::write_log_line("setup", fmt::format("in-app install started: {}", name));

  // The thread gets its own copies of these, but the clock is a plain pointer, so what it points
  // to must outlive the run.
  InstallRun run{start.app,      reporter,     start.state, *profile,
                 start.pipeline, start.engine, start.clock};
  auto thread = spawn_named_thread("talvero-package-install", [run = std::move(run)]() mutable {
    run_package_install(std::move(run));
  });
  if (!thread) {
    std::string text = fmt::format("Einrichtung konnte nicht starten: {}", thread.error());
    start.state->update([&](InstallState::Fields& f) {
      // Must be taken back, or later starts would take this one for a running install and answer
      // null.
      f.running = false;
      f.error = text;
    });
    reporter.send_failure(text);
    return err(Json(text));
  }
  // Nobody joins the thread; its outcome arrives through the InstallState and the events.
  thread.value().detach();
  return Json(nullptr);
}

}  // namespace talvero::setup
