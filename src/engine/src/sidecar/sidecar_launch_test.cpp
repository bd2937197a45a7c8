/*
 * Checks the launch helpers against real temporary folders and scoped environment variables. The
 * script search is driven mostly through the overload that takes its folders, so each test decides
 * which candidates exist; one test runs the overload without arguments against the real build. The
 * environment tests pin the complete list once, then vary only the download setting.
 */
#include "talvero/engine/sidecar/sidecar_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "talvero/common/testing.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::write_file;

// With every candidate present the copy beside the program wins. Each later case removes the one
// that won before, so the next in the order must be found: resources, then the development copy.
TEST(FindSidecarScriptTest, FirstExistingCandidateWins) {
  const fs::path beside = "python/transcribe_sidecar.py";
  const fs::path resources = "resources/python/transcribe_sidecar.py";
  const struct {
    std::vector<fs::path> program_files;  // made under the program folder
    bool in_development_dir;
    fs::path expected;  // relative to the program folder; "dev" for the development copy
  } cases[] = {
      {{beside, resources}, true, beside},
      {{resources}, true, resources},
      {{}, true, "dev"},
  };
  for (const auto& c : cases) {
    TempDir program, dev;
    for (const auto& f : c.program_files) write_file(program / f.string(), "");
    if (c.in_development_dir) write_file(dev / beside.string(), "");
    auto found = find_sidecar_script(program.path(), dev.path());
    ASSERT_TRUE(found.ok()) << found.error().text();
    // The word "dev" stands in for a path because the temporary folder's name is known only inside
    // the loop.
    EXPECT_EQ(*found, c.expected == "dev" ? dev / beside.string() : program / c.expected.string());
  }
}

// The search asks whether something is there, not whether it is a file, so a folder bearing the
// script's name is returned.
TEST(FindSidecarScriptTest, AFolderCountsAndWithoutProgramFolderOnlyTheDevelopmentCopy) {
  TempDir program, dev;
  fs::create_directories(program / "resources/python/transcribe_sidecar.py");
  EXPECT_EQ(*find_sidecar_script(program.path(), dev.path()),
            program / "resources/python/transcribe_sidecar.py");
  // Written only now, so the check above had the folder as its sole candidate. With no program
  // folder given, that folder is no longer looked at, although it still exists.
  write_file(dev / "python/transcribe_sidecar.py", "");
  EXPECT_EQ(*find_sidecar_script(std::nullopt, dev.path()), dev / "python/transcribe_sidecar.py");
}

// Both folders are empty. The message names the first candidate tried: the program folder's python
// copy when there is a program folder, otherwise the development copy.
TEST(FindSidecarScriptTest, NoneFoundNamesTheFirstCandidate) {
  TempDir program, dev;
  auto missing = find_sidecar_script(program.path(), dev.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "sidecar script not found at " + (program / "python/transcribe_sidecar.py").string());
  auto no_program = find_sidecar_script(std::nullopt, dev.path());
  ASSERT_FALSE(no_program.ok());
  EXPECT_EQ(no_program.error().text(),
            "sidecar script not found at " + (dev / "python/transcribe_sidecar.py").string());
}

// Depends on the test binary's own location and on the build's configured folders, so it needs the
// script to be present in the source tree.
TEST(FindSidecarScriptTest, ThisBuildFindsTheScriptOfItsSourceTree) {
  auto found = find_sidecar_script();
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->filename(), "transcribe_sidecar.py");
  EXPECT_TRUE(fs::is_regular_file(*found));
}

// Goes through three states of bin/python in one folder: absent, a folder, and a link to a file.
// The first two give bin/python3, which is never created here, as package_python does not check
// its fallback.
TEST(PackagePythonTest, VenvInterpreterElseTheBareRuntimes) {
  TempDir runtime;
  EXPECT_EQ(package_python(runtime.path()), runtime / "bin/python3") << "neither exists";
  fs::create_directories(runtime / "bin/python");
  EXPECT_EQ(package_python(runtime.path()), runtime / "bin/python3") << "a folder is no file";
  // The folder has to go first, since a link can't be created where something already exists.
  fs::remove(runtime / "bin/python");
  write_file(runtime / "python3.11", "");
  // The interpreter check follows links, so what counts is that the target is a regular file.
  fs::create_symlink(runtime / "python3.11", runtime / "bin/python");
  EXPECT_EQ(package_python(runtime.path()), runtime / "bin/python") << "a link to a file counts";
}

TEST(SidecarModelHomeTest, EnvironmentValueUnlessEmpty) {
  // Fixes the base of the default model folder, so the expected paths don't depend on the machine.
  ScopedEnv local("LOCALAPPDATA", "/local");
  {
    ScopedEnv home("TALVERO_MODEL_HOME", "");
    EXPECT_EQ(sidecar_model_home(), fs::path("/local/Talvero/models/hf_cache"));
  }
  {
    ScopedEnv home("TALVERO_MODEL_HOME", std::nullopt);
    EXPECT_EQ(sidecar_model_home(), fs::path("/local/Talvero/models/hf_cache"));
  }
  // The trailing space and the relative form are deliberate: the value is neither trimmed nor made
  // absolute.
  ScopedEnv home("TALVERO_MODEL_HOME", "relative/models ");
  EXPECT_EQ(sidecar_model_home(), fs::path("relative/models ")) << "used as it is";
}

// Compares the list as a whole, so a variable added, dropped or moved in sidecar_environment has
// to be changed here too. The data root is fixed because the profile and transformers paths come
// from it, while the other paths come from the model folder passed in.
TEST(SidecarEnvironmentTest, AllVariablesInOrder) {
  ScopedEnv data("TALVERO_DATA_ROOT", "/roaming/Talvero");
  // Unset, so that the two offline entries at the end are expected even if the machine running the
  // test allows downloads.
  ScopedEnv allow("TALVERO_ALLOW_MODEL_DOWNLOAD", std::nullopt);
  EXPECT_EQ(
      sidecar_environment("parakeet", "/models"),
      (EnvList{{"PYTHONIOENCODING", "utf-8"},
               {"PYTHONUTF8", "1"},
               {"TALVERO_TRANSCRIBE_ENGINE", "parakeet"},
               {"TALVERO_MODEL_HOME", "/models"},
               {"TALVERO_PARAKEET_CACHE", "/models/onnx/parakeet-tdt-0.6b-v3"},
               {"TALVERO_PARAKEET_ONNX_DIR", "/models/onnx/parakeet-tdt-0.6b-v3"},
               {"TALVERO_PARAKEET_TRANSFORMERS", "/roaming/Talvero/models/parakeet_transformers"},
               {"TALVERO_PROFILE", "/roaming/Talvero/config/profile.json"},
               {"HF_HOME", "/models"},
               {"HF_HUB_CACHE", "/models"},
               {"HF_HUB_DISABLE_TELEMETRY", "1"},
               {"HF_HUB_OFFLINE", "1"},
               {"TRANSFORMERS_OFFLINE", "1"}}));
}

// The value is compared as a whole string: " 1", "1 " and "11" contain a 1 but still leave the
// sidecar offline.
TEST(SidecarEnvironmentTest, OnlyExactlyOneAllowsDownloads) {
  const struct {
    std::optional<std::string> allow;
    bool offline;
  } cases[] = {
      {std::nullopt, true}, {"", true},   {"0", true},  {" 1", true},
      {"1 ", true},         {"11", true}, {"1", false},
  };
  for (const auto& c : cases) {
    ScopedEnv allow("TALVERO_ALLOW_MODEL_DOWNLOAD", c.allow);
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : sidecar_environment("whisper", "/m")) env[name] = value;
    const std::string label = c.allow.value_or("(unset)");
    EXPECT_EQ(env.count("HF_HUB_OFFLINE"), c.offline ? 1u : 0u) << label;
    EXPECT_EQ(env.count("TRANSFORMERS_OFFLINE"), c.offline ? 1u : 0u) << label;
    // Indexing a map inserts an empty entry for a missing name, so presence is counted before and
    // the value is read only where the entry is expected.
    if (c.offline) {
      EXPECT_EQ(env["HF_HUB_OFFLINE"], "1") << label;
    }
    EXPECT_EQ(env["TALVERO_TRANSCRIBE_ENGINE"], "whisper");
  }
}

}  // namespace
}  // namespace talvero::engine
