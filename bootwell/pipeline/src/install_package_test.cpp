/*
 * Runs whole installations against the fixture's local server and a uv whose answers a test can
 * plan, then judges them by what they leave: updates in the sink, entries in setup.log, recorded
 * uv calls and files on disk. install() clears the sink and starts a run, steps() and log_heads()
 * reduce its traces to comparable lists, and expect_installed() checks the finished package.
 * Several tests install once and then damage the result, so their cases build on the state the
 * previous run left.
 */
#include "talvero/bootwell/pipeline/install_package.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "pipeline_test_support.h"
#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/pipeline/model_prefetch.h"
#include "talvero/bootwell/pipeline/uv_tool.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kFixtures;
using ::testing::Not;
using ::testing::StartsWith;

// The details of the updates that repeat while something runs: downloads, ticks and markers.
const std::set<std::string> kRepeatingDetails = {
    "Talvero lädt ein kleines Hilfsprogramm. Danach wird es entpackt.",
    "Download startet. Danach wird die Datei geprüft und vorbereitet.",
    "Die Verbindung schwankt. Talvero lädt sicher weiter, nur etwas langsamer.",
    "Talvero richtet die lokale Basis weiter ein.",
    "Talvero lädt die Erkennungs-Basis auf deinen PC.",
    "Talvero richtet die Basis ein.",
    "Talvero arbeitet weiter.",
    "Talvero richtet die restlichen Dateien in seinem eigenen Ordner ein.",
    "Talvero ersetzt den beschädigten Teil und prüft ihn danach.",
    "Talvero lädt die Erkennung auf deinen PC.",
    "Talvero bereitet die Erkennung vor, damit der erste Start sauber klappt.",
};

// One update reduced to what the order tests compare. Equality serves the vector comparisons, and
// the stream operator lets a failed one print readable steps.
struct Step {
  std::string stage;
  int percent;
  std::string detail;
  friend bool operator==(const Step&, const Step&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << "(" << s.stage << ", " << s.percent << ", " << s.detail << ")";
  }
};

// Adds the run and its read-outs to the shared fixture, which supplies the settings, the sink, the
// server and the layout.
class InstallPackageTest : public testing::PipelineTest {
 protected:
  // Clears the old updates first, so steps() and the percent checks see this run alone.
  RunResult install(InstallProfile profile) {
    sink_.updates.clear();
    return install_package(profile, settings_, sink_);
  }
  // The one-off updates of the run, in order.
  std::vector<Step> steps() const {
    std::vector<Step> out;
    for (const ProgressUpdate& u : sink_.updates) {
      std::string detail = u.detail.value_or("");
      // How often the repeating details occur depends on timing, so they would make an exact list
      // unstable. An update without a detail stays in, with an empty text.
      if (!kRepeatingDetails.contains(detail)) out.push_back({u.stage, u.percent, detail});
    }
    return out;
  }
  // The first line of each setup.log entry, without a run's command line.
  std::vector<std::string> log_heads(InstallProfile profile) const {
    std::vector<std::string> heads;
    for (std::string entry : testing::log_entries(layout(profile).setup_log)) {
      entry = entry.substr(0, entry.find('\n'));
      if (entry.rfind("run ", 0) == 0) entry = entry.substr(0, entry.find(':'));
      heads.push_back(entry);
    }
    return heads;
  }
  // Asks the installed runtime's own Python, so an answer proves that the packages can be imported
  // there and not merely that their files exist.
  std::string python_says(InstallProfile profile, const std::string& code) const {
    auto child = platform::system_process_spawner().spawn(
        platform::Command{.program = venv_python(layout(profile).runtime).string(),
                          .args = {"-c", code},
                          .std_out = platform::Stdio::kPipe});
    // EXPECT instead of ASSERT: the function returns a value, and ASSERT can only leave a void
    // function.
    EXPECT_TRUE(child.ok());
    auto out = platform::wait_with_output(**child);
    EXPECT_TRUE(out.ok());
    return out->std_out;
  }
  // Everything a finished package has: the install check's files and the marker, last.
  void expect_installed(InstallProfile profile) {
    InstallLayout l = layout(profile);
    fs::path marker = package_marker_path(l, profile);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(fs::is_regular_file(marker));
    EXPECT_THAT(testutil::read_file(marker),
                HasSubstr(fmt::format("\"profile\":\"{}\"", install_profile_name(profile))));
    // Both files are written from the same values at the end of a run, so their content has to
    // match.
    EXPECT_EQ(testutil::read_file(package_record_path(l, profile)), testutil::read_file(marker));
    fs::path newest_model;
    if (profile == InstallProfile::kCpu) {
      newest_model = parakeet_onnx_folder(l.model_cache) / "encoder-model.onnx.data";
    } else {
      // The hub cache names the snapshot folder after the revision stored in refs/main, so the
      // path has to be read from there.
      fs::path repo = l.model_cache / "models--openai--whisper-large-v3-turbo";
      newest_model =
          repo / "snapshots" / testutil::read_file(repo / "refs" / "main") / "model.safetensors";
      // The print adds the newline. A CPU build of torch has no CUDA version and would print
      // "None", so this also tells the builds apart.
      EXPECT_EQ(python_says(profile, "import torch, torchaudio; print(torch.version.cuda)"),
                "12.8\n");
    }
    // 16u << 20 is 16777216 bytes, or 16 MiB; a truncated or placeholder model file below that
    // fails.
    EXPECT_GE(fs::file_size(newest_model), 16u << 20);
    // Equal times are accepted, since both files can fall into the same tick of the file system's
    // clock.
    EXPECT_GE(fs::last_write_time(marker), fs::last_write_time(newest_model))
        << "the marker comes last";
    EXPECT_EQ(python_says(profile, "import huggingface_hub; print(huggingface_hub.__version__)"),
              "1.25.1\n");
  }
};

// A first install on empty folders: the exact list of one-off updates, the bounds of the repeating
// ones, the log order and the arguments uv received.
TEST_F(InstallPackageTest, CpuRunsEveryStepInOrderAtItsMilestones) {
  ASSERT_TRUE(install(InstallProfile::kCpu).ok())
      << testing::log_text(layout(InstallProfile::kCpu).setup_log);
  expect_installed(InstallProfile::kCpu);
  // The percents come from the "cpu" table: p5 = 1 and p6 = 2 around the runtime, p10 = 2 for both
  // package texts, p12 = 25, p13 = 26 and the closing 98.
  EXPECT_EQ(
      steps(),
      (std::vector<Step>{
          {"download", 1, "Der Download ist fertig. Talvero bereitet das Hilfsprogramm vor."},
          {"download", 1, "Jetzt wird die lokale Basis für Talvero vorbereitet."},
          {"runtime", 1,
           "Talvero richtet die lokale Basis ein und macht danach automatisch weiter."},
          {"runtime", 2, "Als Nächstes werden die Spracherkennungs-Bausteine eingerichtet."},
          {"packages", 2, "Talvero richtet die lokale Spracherkennung ein."},
          {"packages", 2, "Die lokale Spracherkennung wird in Talveros eigenen Ordner gelegt."},
          {"packages", 25,
           "Die lokale Spracherkennung ist eingerichtet. Jetzt wird die Erkennung vorbereitet."},
          {"model", 26, "Talvero lädt und prüft die Erkennung. Danach folgt die App-Installation."},
          {"install", 98, "Talvero schliesst die letzten Schritte automatisch ab."},
      }));
  uint8_t highest = 0;
  for (const ProgressUpdate& u : sink_.updates) {
    highest = std::max(highest, u.percent);
    // Ticks of the package step have to stay within its stretch, p10 = 2 to p11 = 24.
    if (u.detail == "Talvero richtet die restlichen Dateien in seinem eigenen Ordner ein.") {
      EXPECT_GE(u.percent, 2);
      EXPECT_LE(u.percent, 24);
    }
    // Byte reports of the model fetch may not fall below its start, p13 = 26.
    if (u.stage == "model" && u.bytes_done) {
      EXPECT_GE(u.percent, 26);
      EXPECT_EQ(u.download_count, 1);
    }
  }
  EXPECT_EQ(highest, 98) << "never more than 98";
  EXPECT_EQ(sink_.updates.back().percent, 98);

  InstallLayout l = layout(InstallProfile::kCpu);
  // The whole log of a clean run. No startup check appears, because a missing runtime is created
  // without one.
  EXPECT_EQ(log_heads(InstallProfile::kCpu),
            (std::vector<std::string>{
                fmt::format("setup started; selected=Parakeet; runtime={}; models={}",
                            l.runtime.string(), l.model_cache.string()),
                "download uv from " + uv_release_url(settings_.hosts),
                "uv archive verified: sha256 " + fixture_.uv_archive_sha256(), "run create runtime",
                "create runtime ok", "run install talvero packages", "install talvero packages ok",
                "run prefetch model", "prefetch model ok"}));
  auto calls = uv_calls();
  // One call creates the venv and one installs the packages. There is no version check, as no uv
  // was present before the download.
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> want = {"pip", "install", "--python", venv_python(l.runtime).string(),
                                   "--upgrade"};
  // uv has to receive the pins in the order of the list, after the fixed arguments.
  for (const std::string& pin : pinned_requirements(InstallProfile::kCpu)) want.push_back(pin);
  EXPECT_EQ(calls[1]["argv"], Json(want));
  // With "copy" the runtime holds files of its own and does not depend on links into the uv cache.
  EXPECT_EQ(calls[1]["env"]["UV_LINK_MODE"], "copy");
}

// Besides the "cpu" steps, this run has the torch pair before the packages and the audio stack
// check after them.
TEST_F(InstallPackageTest, NvidiaGpuRunsEveryStepInOrderAtItsMilestones) {
  ASSERT_TRUE(install(InstallProfile::kNvidiaGpu).ok())
      << testing::log_text(layout(InstallProfile::kNvidiaGpu).setup_log);
  expect_installed(InstallProfile::kNvidiaGpu);
  std::vector<Step> got = steps();
  std::vector<Step> want = {
      {"download", 1, "Der Download ist fertig. Talvero bereitet das Hilfsprogramm vor."},
      {"download", 1, "Jetzt wird die lokale Basis für Talvero vorbereitet."},
      {"runtime", 1, "Talvero richtet die lokale Basis ein und macht danach automatisch weiter."},
      {"runtime", 2, "Als Nächstes werden die Spracherkennungs-Bausteine eingerichtet."},
      {"packages", 2, "Talvero richtet sich ein. Das kann einige Minuten dauern."},
      {"packages", 63,
       "Der größte Teil ist vorbereitet. Talvero macht mit dem nächsten Schritt weiter."},
      {"packages", 64, "Die lokale Spracherkennung wird in Talveros eigenen Ordner gelegt."},
      {"packages", 67,
       "Die lokale Spracherkennung ist eingerichtet. Jetzt wird die Erkennung vorbereitet."},
      {"model", 68, "Talvero lädt und prüft die Erkennung. Danach folgt die App-Installation."},
      {"install", 98, "Talvero schliesst die letzten Schritte automatisch ab."},
  };
  // A reused torch wheel announces itself once; the rest is the same.
  std::erase_if(
      got, [](const Step& s) { return s.detail == "Talvero nutzt die schon geladene Basis."; });
  EXPECT_EQ(got, want);
  for (const ProgressUpdate& u : sink_.updates) EXPECT_LE(u.percent, 98);

  std::vector<std::string> heads = log_heads(InstallProfile::kNvidiaGpu);
  // A head that is not in the log gives heads.size(). The loop below therefore first requires the
  // six heads it lists to be present, before positions are compared.
  auto at = [&](const std::string& head) {
    return std::find(heads.begin(), heads.end(), head) - heads.begin();
  };
  EXPECT_EQ(heads.front().rfind("setup started; selected=Whisper; ", 0), 0u);
  for (const char* head : {"run install torch (local wheels)", "install torch (local wheels) ok",
                           "run verify audio stack", "verify audio stack ok", "run prefetch model",
                           "prefetch model ok"}) {
    EXPECT_LT(at(head), static_cast<long>(heads.size()))
        << head << "\n"
        << testing::log_text(layout(InstallProfile::kNvidiaGpu).setup_log);
  }
  // Torch goes in first, the packages next, then the check of the pair, since the package step may
  // change torch; the model script needs all of it.
  EXPECT_LT(at("install torch (local wheels) ok"), at("run install talvero packages"));
  EXPECT_LT(at("install talvero packages ok"), at("run verify audio stack"));
  EXPECT_LT(at("verify audio stack ok"), at("run prefetch model"));
}

// A second run over a complete package keeps uv, the runtime and the model, but still goes through
// the package step.
TEST_F(InstallPackageTest, ASecondRunReusesEverythingAndFetchesOnlyHubMetadata) {
  ASSERT_TRUE(install(InstallProfile::kCpu).ok());
  // Counts are taken between the runs, so the second run is measured by the difference.
  std::size_t downloads = fixture_.download_requests().size();
  std::size_t uv_runs = uv_calls().size();
  ASSERT_TRUE(install(InstallProfile::kCpu).ok())
      << testing::log_text(layout(InstallProfile::kCpu).setup_log);
  expect_installed(InstallProfile::kCpu);
  EXPECT_EQ(fixture_.download_requests().size(), downloads) << "nothing downloaded again";
  auto calls = uv_calls();
  // Two further calls: `--version` for the uv already there, then the package step. A third would
  // mean that the runtime was created again.
  ASSERT_EQ(calls.size(), uv_runs + 2) << "no venv: the version check and the package step";
  EXPECT_EQ(calls[uv_runs]["argv"], Json::array({"--version"}));
  EXPECT_EQ(calls.back()["argv"][0], "pip");
  std::vector<Step> got = steps();
  ASSERT_GE(got.size(), 3u);
  // These three updates replace the download and creation texts of a first run, at the same
  // milestones 1, 1 and 2.
  EXPECT_EQ(got[0], (Step{"download", 1,
                          "Talvero nutzt das vorhandene Hilfsprogramm und macht mit der lokalen "
                          "Basis weiter."}));
  EXPECT_EQ(got[1], (Step{"runtime", 1,
                          "Talvero prüft vorhandene Dateien und nutzt sie weiter, wenn sie "
                          "vollständig sind."}));
  EXPECT_EQ(got[2], (Step{"runtime", 2,
                          "Als Nächstes werden die Spracherkennungs-Bausteine eingerichtet."}));
  EXPECT_THAT(testing::log_text(layout(InstallProfile::kCpu).setup_log),
              HasSubstr("\nruntime startup check ok\n"));
}

// Each step broken once: the run fails with its text and the next run, unbroken, completes.
TEST_F(InstallPackageTest, AFailedStepIsRepairedByTheNextRun) {
  const InstallLayout l = layout(InstallProfile::kCpu);
  const fs::path marker = package_marker_path(l, InstallProfile::kCpu);
  struct Case {
    const char* name;
    std::function<void()> do_break;
    std::string error;  // the failed run's text begins so
    std::function<void()> mend;
    bool changes_runtime = true;  // the run got as far as changing the runtime
  } cases[] = {
      {"the uv download",
       [&] {
         // Without this the uv already present would be reused and the failing route never asked.
         fs::remove_all(l.tools);
         fixture_.server().route(fixture_.uv_release_path(),
                                 [](const talvero::testing::LoopbackRequest&) {
                                   return talvero::testing::LoopbackReply::status_only(502);
                                 });
       },
       "Installationswerkzeug konnte nicht geladen werden: http status 502",
       [&] { fixture_.serve_uv_archive(); }, false},
      {"the runtime creation",
       [&] {
         // The runtime has to be gone, or its Python would pass the start check and no venv would
         // be created.
         fs::remove_all(l.runtime);
         uv_plan(R"({"venv": {"exit": 1, "stderr": "error: interrupted download of cpython\n"}})");
       },
       "Basis konnte nicht vorbereitet werden: create runtime: error: interrupted download of "
       "cpython. Log: ",
       [&] { no_uv_plan(); }},
      {"the package step",
       [&] { uv_plan(R"({"pip": {"exit": 2, "stderr": "error: Failed to download numpy\n"}})"); },
       "install talvero packages: error: Failed to download numpy. Log: ", [&] { no_uv_plan(); }},
      {"the model fetch",
       [&] {
         // A complete model folder would be reused, so it is removed to make the script ask for
         // the file that now fails.
         fs::remove_all(parakeet_onnx_folder(l.model_cache));
         fixture_.fail_hub_file(std::string(kParakeetOnnxRepo), "encoder-model.onnx.data", 500);
       },
       "Parakeet-ONNX konnte nicht vorbereitet werden: prefetch model: ",
       [&] {
         fixture_.fail_hub_file(std::string(kParakeetOnnxRepo), "encoder-model.onnx.data", 0);
       }},
  };
  int announced = 0;
  // Counts the announcements: the caller's hook may run once in a run that changes the runtime and
  // not at all in one that fails earlier.
  settings_.before_runtime_change = [&]() -> RunResult {
    ++announced;
    return Unit{};
  };
  ASSERT_TRUE(install(InstallProfile::kCpu).ok());
  // Both the runtime creation and the package step ask for the announcement in this run, yet the
  // hook ran once.
  EXPECT_EQ(announced, 1);
  // Each case starts from a complete package: the first from the install above, the later ones
  // from the repairing run that ends the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.do_break();
    announced = 0;
    auto failed = install(InstallProfile::kCpu);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error(), StartsWith(c.error));
    // Only the uv download fails before the runtime is touched. The package and model cases reuse
    // the runtime, but the package step has announced the change by the time they fail.
    EXPECT_EQ(announced, c.changes_runtime ? 1 : 0);
    EXPECT_TRUE(fs::is_regular_file(package_record_path(l, InstallProfile::kCpu)))
        << "the package stays on record as installed here once";
    if (c.changes_runtime) {
      EXPECT_FALSE(fs::exists(marker)) << "no marker beside a failed run";
    } else {
      EXPECT_TRUE(fs::exists(marker)) << "a run that changed nothing leaves the package as it was";
    }
    // 98 belongs to the closing update, so a failed run must not reach it.
    for (const ProgressUpdate& u : sink_.updates) EXPECT_LT(u.percent, 98);
    c.mend();
    ASSERT_TRUE(install(InstallProfile::kCpu).ok()) << testing::log_text(l.setup_log);
    expect_installed(InstallProfile::kCpu);
  }
}

// The caller's mark goes in before anything is written into the runtime; when it cannot, the
// package stays as it was.
TEST_F(InstallPackageTest, ARuntimeChangeThatCannotBeAnnouncedEndsTheRunBeforeIt) {
  const InstallLayout l = layout(InstallProfile::kCpu);
  ASSERT_TRUE(install(InstallProfile::kCpu).ok());
  settings_.before_runtime_change = [] { return RunResult(err(std::string("mark refused"))); };
  // If the package step ran all the same, this text would end up in the log, where the check below
  // looks for it.
  uv_plan(R"({"pip": {"exit": 2, "stderr": "must not run\n"}})");
  auto failed = install(InstallProfile::kCpu);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "mark refused");
  EXPECT_TRUE(fs::exists(package_marker_path(l, InstallProfile::kCpu)));
  EXPECT_THAT(testing::log_text(l.setup_log), Not(HasSubstr("must not run")));
  // The refused run happened after uv and runtime had been found usable, so the package must still
  // pass the full check.
  expect_installed(InstallProfile::kCpu);
}

// A package whose marker predates the record: the run that changes its runtime records it first,
// so a failure after that still knows the package was installed here. A package never installed
// gets no record from a failed run.
TEST_F(InstallPackageTest, ARuntimeChangeRecordsAPackageInstalledBeforeTheRecord) {
  const InstallLayout l = layout(InstallProfile::kCpu);
  const fs::path record = package_record_path(l, InstallProfile::kCpu);
  EXPECT_EQ(record, l.model_cache / ".talvero-cpu.json");
  uv_plan(R"({"pip": {"exit": 2, "stderr": "error: Failed to download numpy\n"}})");
  ASSERT_FALSE(install(InstallProfile::kCpu).ok());
  // There was no marker to carry over, so the announcement wrote no record either.
  EXPECT_FALSE(fs::exists(record)) << "a first install that failed";

  no_uv_plan();
  ASSERT_TRUE(install(InstallProfile::kCpu).ok());
  // Leaves a marker without a record, the state of a package from before the record existed.
  ASSERT_TRUE(fs::remove(record));
  uv_plan(R"({"pip": {"exit": 2, "stderr": "error: Failed to download numpy\n"}})");
  ASSERT_FALSE(install(InstallProfile::kCpu).ok());
  // The failed run took the marker away, but only after writing the record that is read next.
  EXPECT_FALSE(fs::exists(package_marker_path(l, InstallProfile::kCpu)));
  EXPECT_THAT(testutil::read_file(record), HasSubstr("\"profile\":\"cpu\""));
}

// What an earlier run or the user left broken is found and replaced within one run.
TEST_F(InstallPackageTest, BrokenLeftoversAreReplacedInTheSameRun) {
  const InstallLayout l = layout(InstallProfile::kCpu);
  struct Case {
    const char* name;
    std::function<void()> do_break;
    const char* logged;
  } cases[] = {
      {"a damaged uv", [&] { testutil::write_file(l.uv, "MZ\x90 not a program"); },
       "is not usable ("},
      {"a runtime whose Python fails",
       [&] {
         fs::path python = l.runtime / "bin" / "python";
         // bin/python is a link into the managed Python. Removing it first makes the script a
         // separate file here instead of a write through the link.
         fs::remove(python);
         testutil::write_file(
             python, "#!/bin/sh\necho 'Fatal Python error: init_fs_encoding' >&2\nexit 3\n");
         fs::permissions(python, fs::perms(0755));
       },
       "runtime startup check failed status=Some(3); stderr=Fatal Python error: "
       "init_fs_encoding; stdout="},
      {"a runtime whose Python hangs",
       [&] {
         // This limit stays in force for the cases that follow. The script sleeps 60 s, so the
         // check can only end by the limit.
         settings_.limits.start_check = 1s;
         fs::path python = l.runtime / "bin" / "python";
         fs::remove(python);
         testutil::write_file(python, "#!/bin/sh\nsleep 60\n");
         fs::permissions(python, fs::perms(0755));
       },
       "runtime startup check timed out after 1 s"},
      {"a runtime without its Python",
       [&] {
         fs::remove_all(l.runtime);
         // pyvenv.cfg without an interpreter does not count as a Python, so the folder is replaced
         // without a start check.
         testutil::write_file(l.runtime / "pyvenv.cfg", "home = /usr/bin\n");
       },
       "run create runtime"},
      {"a half unpacked tools folder",
       [&] {
         fs::remove_all(l.tools);
         // "tools" has no extension, so replace_extension gives "tools.installing", the staging
         // folder beside it. Its half file must not be taken for a usable uv.
         testutil::write_file(fs::path(l.tools).replace_extension("installing") / "uv", "half");
       },
       "download uv from"},
  };
  ASSERT_TRUE(install(InstallProfile::kCpu).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, so the expected line cannot come from an earlier run.
    fs::remove(l.setup_log);
    c.do_break();
    ASSERT_TRUE(install(InstallProfile::kCpu).ok()) << testing::log_text(l.setup_log);
    EXPECT_THAT(testing::log_text(l.setup_log), HasSubstr(c.logged));
    expect_installed(InstallProfile::kCpu);
  }
}

// In both cases the run itself succeeds: the check after the package step finds the pair unusable,
// reinstalls the pinned one and verifies it.
TEST_F(InstallPackageTest, ABrokenTorchPairGoesTheRepairRoad) {
  struct Case {
    const char* name;
    std::function<void()> do_break;
  } cases[] = {
      {"torch does not import",
       [&] { uv_plan(R"({"pip": {"torch": "broken_until_reinstall"}})"); }},
      // The package step's --upgrade takes the default index's CPU build instead.
      {"torch lost its CUDA build",
       [&] {
         fixture_.serve_cpu_torch_on_default_index();
         uv_plan(R"({"pip": {"upgrade": "refresh"}})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything goes, the runtime included, so each case is a complete first install with its own
    // log.
    fs::remove_all(settings_.local_app_data);
    c.do_break();
    ASSERT_TRUE(install(InstallProfile::kNvidiaGpu).ok())
        << testing::log_text(layout(InstallProfile::kNvidiaGpu).setup_log);
    std::string log = testing::log_text(layout(InstallProfile::kNvidiaGpu).setup_log);
    // The log uses this same text for both cases, also when torch imports but has lost its CUDA
    // build.
    EXPECT_THAT(log, HasSubstr("torch/torchaudio import failed; forcing pinned reinstall"));
    EXPECT_THAT(log, HasSubstr("\ntorch/torchaudio repaired and verified\n"));
    expect_installed(InstallProfile::kNvidiaGpu);
    no_uv_plan();
  }
}

TEST_F(InstallPackageTest, AFailedWheelDownloadFallsBackToTheDirectInstall) {
  // The program's own download of the wheel fails; uv's fetch of it afterwards works.
  std::string wheel;
  for (const Json& w : fixture_.manifest()["wheels"]) {
    // The manifest lists wheels of several indexes; the one needed is torch as served by the CUDA
    // index.
    if (w["name"] == "torch" && w["index"] == "torch") wheel = w["file"].get<std::string>();
  }
  auto requests = std::make_shared<std::atomic<int>>(0);
  // The handler keeps its own copy of the path and a share of the counter, so it does not depend
  // on this function's locals. Only the first request gets the 503; later ones get the file.
  fixture_.server().route("/whl/cu128/" + fs::path(wheel).filename().string(),
                          [wheel, requests](const talvero::testing::LoopbackRequest&) {
                            if ((*requests)++ == 0) {
                              return talvero::testing::LoopbackReply::status_only(503);
                            }
                            talvero::testing::LoopbackReply reply;
                            reply.file = wheel;
                            reply.file_length = fs::file_size(wheel);
                            return reply;
                          });
  ASSERT_TRUE(install(InstallProfile::kNvidiaGpu).ok())
      << testing::log_text(layout(InstallProfile::kNvidiaGpu).setup_log);
  std::vector<std::string> heads = log_heads(InstallProfile::kNvidiaGpu);
  auto fallback = std::find_if(heads.begin(), heads.end(), [](const std::string& h) {
    return h.starts_with("torch local-wheel path failed: torch-Wheel-Download fehlgeschlagen: ") &&
           h.ends_with("; falling back to direct uv install");
  });
  ASSERT_NE(fallback, heads.end());
  // The direct install follows the fallback entry at once: no local install was tried, as there
  // were no wheels for it. Its name lacks the "(local wheels)" of the first road.
  EXPECT_EQ(*(fallback + 1), "run install torch");
  EXPECT_EQ(*(fallback + 2), "install torch ok");
  expect_installed(InstallProfile::kNvidiaGpu);
}

// Neither an unknown data folder nor a blocked one may start any work.
TEST_F(InstallPackageTest, NoFolderNoRun) {
  PipelineSettings none = settings_;
  none.local_app_data.clear();
  auto missing = install_package(InstallProfile::kCpu, none, sink_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Der Datenordner wurde nicht gefunden: weder XDG_DATA_HOME noch HOME ist gesetzt.");

  // A regular file where the Talvero folder belongs makes create_directories fail for the first
  // folder of the list.
  testutil::write_file(settings_.local_app_data / "Talvero", "a file in the way");
  auto blocked = install(InstallProfile::kCpu);
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error(), StartsWith("Talvero-Ordner konnte nicht vorbereitet werden: "));
  // The folders are prepared before the first step, so the failure comes without an update or a
  // request.
  EXPECT_TRUE(sink_.updates.empty());
  EXPECT_TRUE(fixture_.server().requests().empty());
}

}  // namespace
}  // namespace talvero::bootwell
