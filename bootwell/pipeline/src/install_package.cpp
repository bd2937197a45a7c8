/*
 * Carries out an installation as one straight sequence on the calling thread. install_package
 * derives the folder layout, creates the shared folders and hands over to a Pipeline, whose run()
 * goes through uv, runtime, torch, packages, torch repair and model fetch, each building on what
 * the earlier ones left on disk. The first write into the runtime is preceded by
 * announce_runtime_change, which acts once a run and takes the marker away; write_marker puts it
 * back after the last step that can fail. The profile picks the milestone table, the package list
 * and whether the torch steps run.
 */
#include "talvero/bootwell/pipeline/install_package.h"

#include <fmt/format.h>

#include <system_error>

#include "file_queries.h"
#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/files/setup_log.h"
#include "talvero/bootwell/pipeline/model_prefetch.h"
#include "talvero/bootwell/pipeline/uv_tool.h"
#include "talvero/bootwell/tools/runtime.h"
#include "talvero/bootwell/tools/tool_commands.h"
#include "talvero/bootwell/tools/torch.h"
#include "talvero/common/json.h"
#include "talvero/common/text.h"
#include "talvero/platform/atomic_file.h"
#include "talvero/platform/files.h"
#include "talvero/platform/os_names.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

// For "cpu" the package step moves from p10 to p11 (2 to 24) and the model fetch from p13 to p14
// (26 to 98). The steps below read p7 to p9 only for torch, so here they just repeat 2.
constexpr Milestones kCpuMilestones = {1, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 24, 25, 26, 98};
// The torch wheels take most of this bar, p7 to p8 (2 to 62); the package step is left with 64 to
// 66 and the model fetch with 68 to 98.
constexpr Milestones kNvidiaGpuMilestones = {1, 0, 1, 1, 1, 1, 2, 2, 62, 63, 64, 66, 67, 68, 98};

// Growth in bytes that install_packages hands to its GrowthWatch with the uv cache and the
// runtime: 240 MB for "cpu", 5 GB for "nvidia-gpu".
constexpr uint64_t kCpuPackageGrowth = 240000000;
constexpr uint64_t kNvidiaGpuPackageGrowth = 5000000000;

using detail::something_at;

bool is_file(const fs::path& path) { return detail::is_file(path, /*follow=*/true); }

// `relative` must not start at the root: operator/ would then drop `base` and return the absolute
// path alone.
fs::path join(const fs::path& base, std::string_view relative) {
  return base / fs::path(std::string(relative));
}

// The steps of one run, sharing its layout, runner and sink.
class Pipeline {
 public:
  // Settings and sink are kept by reference and must outlive the object; the layout is moved in
  // and owned.
  Pipeline(InstallProfile profile, const PipelineSettings& settings, InstallLayout layout,
           ProgressSink& sink)
      : profile_(profile),
        settings_(settings),
        p_(milestones(profile)),
        layout_(std::move(layout)),
        spawner_(settings.spawner ? *settings.spawner : platform::system_process_spawner()),
        downloads_(settings.downloads ? *settings.downloads : default_downloads()),
        runner_(layout_.setup_log, spawner_, settings.limits),
        sink_(sink) {}

  // The order follows from what the steps need: uv creates the venv and installs into it, and the
  // model script runs on the Python of the finished runtime. Every failure returns before
  // write_marker, so a run that fails after the marker was removed does not bring it back.
  RunResult run() {
    const bool gpu = profile_ == InstallProfile::kNvidiaGpu;
    log(fmt::format("setup started; selected={}; runtime={}; models={}",
                    gpu ? "Whisper" : "Parakeet", path_to_text(layout_.runtime),
                    path_to_text(layout_.model_cache)));
    if (auto tool = ensure_uv_tool(layout_, settings_.hosts, p_, downloads_, spawner_,
                                   settings_.timing.uv_version_limit, sink_);
        !tool) {
      return tool;
    }
    if (auto runtime = prepare_runtime(); !runtime) return runtime;
    const fs::path python = venv_python(layout_.runtime);
    if (gpu) {
      if (auto torch = install_torch_pair(python); !torch) return torch;
    }
    if (auto packages = install_packages(python); !packages) return packages;
    // Comes after the package step because that step upgrades and can exchange the CUDA build of
    // torch for another one. The three percents are not in index order: p12, p10, p11 are 67, 64,
    // 66.
    if (gpu) {
      auto repaired = repair_torch_stack(runner_, layout_, python, {p_[12], p_[10], p_[11]}, sink_,
                                         settings_.timing.torch_tick);
      if (!repaired) return repaired;
    }
    update("model", "Die Erkennung wird vorbereitet.", p_[13],
           "Talvero lädt und prüft die Erkennung. Danach folgt die App-Installation.");
    // The fetch ends at p14, which is 98 in both tables, the same percent as the closing update
    // below.
    auto fetched =
        prefetch_model(runner_, python, profile_, layout_.model_cache, p_[13], p_[14], sink_);
    if (!fetched) {
      return err(std::string(gpu ? "Die Erkennung konnte nicht vorbereitet werden: "
                                 : "Parakeet-ONNX konnte nicht vorbereitet werden: ") +
                 fetched.error());
    }
    // From here on nothing fails the run: a file that cannot be written is only logged.
    write_marker();
    update("install", "Installation wird abgeschlossen.", 98,
           "Talvero schliesst die letzten Schritte automatisch ab.");
    return Unit{};
  }

 private:
  void log(std::string_view text) { append_setup_log(layout_.setup_log, text); }

  // Before the first write into the runtime; once a run.
  // The package's marker goes with it: from here on only a run that completes writes it again.
  // That the package was installed here stays on record (a marker from before the record
  // existed is recorded now), so a failed run leads to a repair, not to a first start.
  RunResult announce_runtime_change() {
    // A replaced runtime gets here from prepare_runtime, then from create_runtime, then from the
    // install steps. Only the first call does the work, so the caller's hook runs once.
    if (runtime_change_announced_) return Unit{};
    runtime_change_announced_ = true;
    if (settings_.before_runtime_change) {
      if (auto announced = settings_.before_runtime_change(); !announced) return announced;
    }
    const fs::path marker = package_marker_path(layout_, profile_);
    // The record is written before the marker goes. In the other order, a stop between the two
    // would leave neither, and an installed package would look as if it had never been here.
    if (is_file(marker) && !something_at(package_record_path(layout_, profile_))) {
      // Built afresh, not copied from the marker: its "uv" value is the version pinned for this
      // run, whatever the old marker names.
      write_package_file(package_record_path(layout_, profile_), "package record");
    }
    (void)platform::remove_file_at(marker);
    return Unit{};
  }

  void update(std::string stage, std::string message, uint8_t percent, std::string detail) {
    sink_.emit(progress_update(std::move(stage), std::move(message), percent, std::move(detail)));
  }

  // Three ways out: nothing at the path is built anew, a runtime whose Python starts is kept with
  // its marker untouched, and anything else is removed and built again. Which packages a kept
  // runtime holds is not looked at here; the package step runs in each case.
  RunResult prepare_runtime() {
    const fs::path& runtime = layout_.runtime;
    if (!something_at(runtime)) {
      update("runtime", "Dateien werden vorbereitet.", p_[5],
             "Talvero richtet die lokale Basis ein und macht danach automatisch weiter.");
      return create_runtime();
    }
    // A venv counts only with both its interpreter and pyvenv.cfg, a bare Python by its
    // interpreter alone. This test comes first, so no process is started for a folder that has
    // neither.
    bool has_python = (is_file(join(runtime, platform::os_names::kVenvPython)) &&
                       is_file(runtime / "pyvenv.cfg")) ||
                      is_file(join(runtime, platform::os_names::kBarePython));
    if (has_python && start_check()) {
      update("runtime", "Dateien werden vorbereitet.", p_[5],
             "Talvero prüft vorhandene Dateien und nutzt sie weiter, wenn sie vollständig sind.");
      update("runtime", "Dateien sind vorbereitet.", p_[6],
             "Als Nächstes werden die Spracherkennungs-Bausteine eingerichtet.");
      return Unit{};
    }
    update("runtime", "Installation wird sauber fortgesetzt.", p_[5],
           "Unvollständige Reste werden ersetzt, damit die Installation sauber weiterläuft.");
    // The path may have gone since the first look. Then there is nothing to remove, and the folder
    // guard below is not needed.
    if (!something_at(runtime)) return create_runtime();
    bool inside = false;
    // remove_all deletes a whole tree, so it may only run on a path with one of these endings.
    // install_layout yields the second or the third, depending on the profile.
    for (const char* suffix : {"Talvero/runtime", "Talvero/packages/cpu/runtime",
                               "Talvero/packages/nvidia-gpu/runtime"}) {
      if (path_ends_with(runtime, suffix)) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      return err(
          std::string("Sicherheitsstopp: Installationsordner liegt nicht im Talvero-Bereich."));
    }
    // Must precede the removal: the marker lies inside the runtime, and once it is deleted a
    // package without a record could no longer be recognised as installed here.
    if (auto announced = announce_runtime_change(); !announced) return announced;
    std::error_code ec;
    fs::remove_all(runtime, ec);
    if (ec) {
      return err(fmt::format("Angefangene Dateien konnten nicht ersetzt werden: {}", ec.message()));
    }
    return create_runtime();
  }

  RunResult create_runtime() {
    // This is the first announcement when there was no runtime at all; after a replacement it
    // returns at once.
    if (auto announced = announce_runtime_change(); !announced) return announced;
    auto created =
        create_runtime_venv(runner_, layout_, p_[5], p_[6], sink_, settings_.timing.runtime_tick);
    if (!created) return created;
    update("runtime", "Dateien sind vorbereitet.", p_[6],
           "Als Nächstes werden die Spracherkennungs-Bausteine eingerichtet.");
    return Unit{};
  }

  // Whether the runtime's Python starts; its own log lines, bounded by the start-check limit.
  bool start_check() {
    const fs::path python = venv_python(layout_.runtime);
    platform::Command command = python_command(python, start_check_args());
    // With no input, a Python that tries to read gets end of file instead of waiting until the
    // limit.
    command.std_in = platform::Stdio::kNull;
    command.std_out = platform::Stdio::kPipe;
    command.std_err = platform::Stdio::kPipe;
    command.below_normal_priority = true;
    auto child = spawner_.spawn(std::move(command));
    if (!child) {
      log(fmt::format("runtime startup check could not start {}: {}", path_to_text(python),
                      child.error().text()));
      return false;
    }
    const auto limit = settings_.limits.start_check;
    auto out = platform::wait_with_output(
        **child, {.time_limit = limit, .pipe_grace = settings_.limits.pipe_grace});
    if (!out) {
      log(fmt::format("runtime startup check could not start {}: {}", path_to_text(python),
                      out.error().text()));
      return false;
    }
    if (out->timed_out) {
      // The cast cuts to whole seconds: a limit of 1500 ms is logged as 1 s.
      log(fmt::format("runtime startup check timed out after {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      return false;
    }
    if (out->status.success()) {
      log("runtime startup check ok");
      return true;
    }
    // Exit code 3 is logged as "Some(3)". A process that left no code, for instance one ended by a
    // signal, is logged as "None" with the status's own text.
    std::string status = out->status.code ? fmt::format("Some({})", *out->status.code)
                                          : fmt::format("None ({})", out->status.text());
    // The output may hold bytes that are not UTF-8, hence the lossy conversion before trimming.
    log(fmt::format("runtime startup check failed status={}; stderr={}; stdout={}", status,
                    text::trim(text::utf8_lossy(out->std_err)),
                    text::trim(text::utf8_lossy(out->std_out))));
    return false;
  }

  // Tries wheels from the downloads folder first. When their download or the local install fails,
  // that is only logged and uv fetches the pair itself; a failure of this direct install ends the
  // run.
  RunResult install_torch_pair(const fs::path& python) {
    update("packages", "Talvero richtet sich ein.", p_[7],
           "Talvero richtet sich ein. Das kann einige Minuten dauern.");
    auto local = install_local_torch(python);
    if (!local) {
      log(fmt::format("torch local-wheel path failed: {}; falling back to direct uv install",
                      local.error()));
      if (auto announced = announce_runtime_change(); !announced) return announced;
      auto direct = install_torch_direct(runner_, layout_, python, p_[7], p_[8], sink_,
                                         settings_.timing.torch_tick);
      if (!direct) return direct;
    }
    update("packages", "Talvero ist eingerichtet.", p_[9],
           "Der größte Teil ist vorbereitet. Talvero macht mit dem nächsten Schritt weiter.");
    return Unit{};
  }

  RunResult install_local_torch(const fs::path& python) {
    auto wheels = downloads_.torch_wheels(layout_, p_[7], p_[8], sink_);
    if (!wheels) return err(std::move(wheels).error());
    // The wheels above go to the downloads folder; the uv command below is the first thing on this
    // road that writes into the runtime.
    if (auto announced = announce_runtime_change(); !announced) return announced;
    // The download has already used p7 to p8, so the install gets the last two percent: with p8 =
    // 62 it starts at 60 and stops at 62. Below 2 the subtraction would turn negative and wrap in
    // uint8_t (1 - 2 gives 255), so the start is then 0.
    TickProgress progress{.period = settings_.timing.torch_tick,
                          .stage = "packages",
                          .message = "Talvero richtet sich ein.",
                          .detail = "Talvero richtet die Basis ein.",
                          .start = static_cast<uint8_t>(p_[8] >= 2 ? p_[8] - 2 : 0),
                          .ceiling = p_[8],
                          .activity = torch_activity(layout_)};
    return runner_.run_uv_command(
        "install torch (local wheels)",
        uv_command(layout_, install_local_wheels_args(python, layout_.torch_index, *wheels)),
        progress, sink_);
  }

  // Runs over a reused runtime too, so packages missing from it are added and ones that differ
  // from the pins are replaced.
  RunResult install_packages(const fs::path& python) {
    const bool gpu = profile_ == InstallProfile::kNvidiaGpu;
    if (!gpu) {
      update("packages", "Talvero richtet sich ein.", p_[10],
             "Talvero richtet die lokale Spracherkennung ein.");
    }
    update("packages", "Talvero richtet sich ein.", p_[10],
           "Die lokale Spracherkennung wird in Talveros eigenen Ordner gelegt.");
    // The bar moves between p10 and p11. Both folders are watched because uv downloads into its
    // cache and then fills the runtime from there.
    TickProgress progress{
        .period = settings_.timing.packages_tick,
        .stage = "packages",
        .message = "Talvero richtet sich ein.",
        .detail = "Talvero richtet die restlichen Dateien in seinem eigenen Ordner ein.",
        .start = p_[10],
        .ceiling = p_[11],
        .growth = GrowthWatch{{layout_.uv_cache, layout_.runtime},
                              gpu ? kNvidiaGpuPackageGrowth : kCpuPackageGrowth}};
    if (auto announced = announce_runtime_change(); !announced) return announced;
    auto installed = runner_.run_uv_command(
        "install talvero packages",
        uv_command(layout_, install_packages_args(python, pinned_requirements(profile_))), progress,
        sink_);
    if (!installed) return installed;
    update("packages", "Talvero ist eingerichtet.", p_[12],
           "Die lokale Spracherkennung ist eingerichtet. Jetzt wird die Erkennung vorbereitet.");
    return Unit{};
  }

  // A failed marker or record costs no install: the install check does not need them.
  void write_package_file(const fs::path& path, std::string_view what) {
    // Marker and record are made from the same three values on one line, so a finished run leaves
    // two files with equal content.
    Json marker = {{"profile", std::string(install_profile_name(profile_))},
                   {"engine", profile_ == InstallProfile::kCpu ? "parakeet" : "whisper"},
                   {"uv", settings_.hosts.uv_version}};
    auto written = platform::write_file_atomic(path, marker.dump() + "\n");
    if (!written) log(fmt::format("{} not written: {}", what, written.error().message));
  }

  void write_marker() {
    // The marker stays the last file written: a stop after this line leaves the record alone,
    // which does not claim a complete package.
    write_package_file(package_record_path(layout_, profile_), "package record");
    write_package_file(package_marker_path(layout_, profile_), "package marker");
  }

  InstallProfile profile_;
  const PipelineSettings& settings_;
  const Milestones& p_;
  // Stands before runner_, whose initializer reads layout_.setup_log and spawner_. Members are
  // initialized in the order declared here, so moving runner_ up would hand it objects that do not
  // exist yet.
  InstallLayout layout_;
  platform::ProcessSpawner& spawner_;
  PipelineDownloads& downloads_;
  ToolRunner runner_;
  ProgressSink& sink_;
  bool runtime_change_announced_ = false;
};

}  // namespace

std::string_view install_profile_name(InstallProfile profile) {
  return profile == InstallProfile::kCpu ? "cpu" : "nvidia-gpu";
}

// The match is exact: "CPU" or "nvidia" gives none.
std::optional<InstallProfile> install_profile_from_name(std::string_view name) {
  if (name == "cpu") return InstallProfile::kCpu;
  if (name == "nvidia-gpu") return InstallProfile::kNvidiaGpu;
  return std::nullopt;
}

const Milestones& milestones(InstallProfile profile) {
  return profile == InstallProfile::kCpu ? kCpuMilestones : kNvidiaGpuMilestones;
}

const std::vector<std::string>& pinned_requirements(InstallProfile profile) {
  // Both lists are built on the first call and live until the program ends, so the returned
  // reference stays valid.
  static const std::vector<std::string> cpu = {"huggingface-hub==1.25.1",   "numpy==2.4.6",
                                               "onnx-asr[cpu,hub]==0.12.0", "onnxruntime==1.28.0",
                                               "sounddevice==0.5.5",        "soundfile==0.14.0"};
  // The torch pins are repeated although the pair is already installed: uv resolves the whole list
  // together, which holds the other packages to these versions.
  static const std::vector<std::string> gpu = {std::string(kTorchPin), std::string(kTorchaudioPin),
                                               "accelerate==1.14.0",   "huggingface-hub==1.25.1",
                                               "librosa==0.11.0",      "numpy==2.4.6",
                                               "safetensors==0.8.0",   "scipy==1.17.1",
                                               "silero-vad==6.2.1",    "sounddevice==0.5.5",
                                               "soundfile==0.14.0",    "tokenizers==0.22.2",
                                               "tqdm==4.70.0",         "transformers==5.14.1",
                                               "PyYAML==6.0.3"};
  return profile == InstallProfile::kCpu ? cpu : gpu;
}

// Only the runtime depends on the profile; models, downloads, tools, uv cache, managed Python and
// log are shared by both packages. Nothing is created here.
InstallLayout install_layout(const fs::path& local_app_data, InstallProfile profile,
                             std::string torch_index) {
  const fs::path root = local_app_data / "Talvero";
  InstallLayout layout;
  layout.runtime = root / "packages" / std::string(install_profile_name(profile)) / "runtime";
  layout.model_cache = root / "models" / "hf_cache";
  layout.downloads = root / "downloads";
  layout.tools = root / "tools";
  layout.uv = join(layout.tools, platform::os_names::kUvProgram);
  layout.uv_cache = root / "cache" / "uv";
  layout.managed_python = root / "managed-python";
  layout.setup_log = root / "logs" / "setup.log";
  layout.torch_index = profile == InstallProfile::kNvidiaGpu ? std::move(torch_index) : "";
  return layout;
}

fs::path package_marker_path(const InstallLayout& layout, InstallProfile profile) {
  return layout.runtime / fmt::format(".talvero-{}.json", install_profile_name(profile));
}

// Both packages share the model cache, so the profile in the file name keeps their records apart.
fs::path package_record_path(const InstallLayout& layout, InstallProfile profile) {
  return layout.model_cache / fmt::format(".talvero-{}.json", install_profile_name(profile));
}

RunResult install_package(InstallProfile profile, const PipelineSettings& settings,
                          ProgressSink& sink) {
  // An empty base would turn the layout into the relative path "Talvero/..." and install into the
  // working directory.
  if (settings.local_app_data.empty()) {
    return err(std::string(
        "Der Datenordner wurde nicht gefunden: weder XDG_DATA_HOME noch HOME ist gesetzt."));
  }
  InstallLayout layout =
      install_layout(settings.local_app_data, profile, settings.hosts.torch_index);
  // The runtime is left out on purpose: prepare_runtime takes anything at that path for a
  // leftover, so even an empty folder would be removed and built again. The log's folder is among
  // these because run() writes to the log first.
  for (const fs::path& folder :
       {layout.model_cache, layout.downloads, layout.tools, layout.uv_cache, layout.managed_python,
        layout.setup_log.parent_path()}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
      return err(fmt::format("Talvero-Ordner konnte nicht vorbereitet werden: {}", ec.message()));
  }
  return Pipeline(profile, settings, std::move(layout), sink).run();
}

}  // namespace talvero::bootwell
