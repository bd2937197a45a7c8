/*
 * Checks how the two data roots follow the environment and how paths are built on them. A table of
 * cases sets the variables and compares both roots; further tests cover the missing home and the
 * fixed paths below each root. The last two run resolve_package_runtime on a temporary directory,
 * because it moves folders on disk, and look at both its answer and what it left behind.
 */
#include "talvero/store/paths.h"

#include <gtest/gtest.h>

#include "talvero/common/testing.h"

namespace talvero::store {
namespace {

using talvero::testutil::ScopedEnv;
using talvero::testutil::TempDir;
using talvero::testutil::write_file;

// One row of the table. std::nullopt means the variable is absent and "" that it is set but empty;
// both must lead to the next choice.
struct RootCase {
  const char* name;
  std::optional<std::string> override_root, appdata, localappdata, xdg_data;
  std::string want_data, want_local;
};

class RootsTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootsTest, FollowsTheEnvironment) {
  const RootCase& c = GetParam();
  // XDG_CONFIG_HOME and HOME are fixed here as well, so that the machine running the test cannot
  // change the defaults the rows expect.
  ScopedEnv a("TALVERO_DATA_ROOT", c.override_root), b("APPDATA", c.appdata),
      d("LOCALAPPDATA", c.localappdata), e("XDG_DATA_HOME", c.xdg_data),
      f("XDG_CONFIG_HOME", std::nullopt), h("HOME", "/home/u");
  EXPECT_EQ(data_root(), fs::path(c.want_data));
  EXPECT_EQ(local_root(), fs::path(c.want_local));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootsTest,
    testing::Values(RootCase{"override_is_the_folder_itself", "/d/override", "/r", "/l",
                             std::nullopt, "/d/override", "/l/Talvero"},
                    RootCase{"empty_override_ignored", "", "/r", "/l", std::nullopt, "/r/Talvero",
                             "/l/Talvero"},
                    RootCase{"no_appdata_uses_xdg_config_default", std::nullopt, std::nullopt, "/l",
                             std::nullopt, "/home/u/.config/Talvero", "/l/Talvero"},
                    RootCase{"xdg_data_when_no_localappdata", "/d", std::nullopt, std::nullopt,
                             "/x", "/d", "/x/Talvero"},
                    RootCase{"home_default_for_local", "/d", std::nullopt, "", std::nullopt, "/d",
                             "/home/u/.local/share/Talvero"}),
    [](const auto& info) { return info.param.name; });

TEST(PathsTest, LocalRootFallsBackToDataRootWithoutAnyHome) {
  // All three sources of local_app_data() are taken away, so it returns an empty path and
  // local_root() uses the data root without adding Talvero.
  ScopedEnv a("TALVERO_DATA_ROOT", "/d"), b("LOCALAPPDATA", std::nullopt),
      c("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
  EXPECT_EQ(local_root(), fs::path("/d"));
  EXPECT_EQ(package_runtime_dir("cpu"), fs::path("/d/packages/cpu/runtime"));
}

TEST(PathsTest, FixedPathsUnderTheRoots) {
  ScopedEnv a("TALVERO_DATA_ROOT", "/d"), b("LOCALAPPDATA", "/l");
  EXPECT_EQ(settings_path(), fs::path("/d/config/settings.json"));
  EXPECT_EQ(active_package_path(), fs::path("/d/config/active-package.json"));
  EXPECT_EQ(totals_path(), fs::path("/d/config/gesamt-statistik.json"));
  EXPECT_EQ(transcripts_path(), fs::path("/d/logs/transcripts.jsonl"));
  EXPECT_EQ(model_cache_dir(), fs::path("/l/Talvero/models/hf_cache"));
  EXPECT_EQ(update_ready_dir(), fs::path("/l/Talvero/update-bereit"));
  EXPECT_EQ(join_relative("/b", "a//c/d.txt"), fs::path("/b/a/c/d.txt"));
}

TEST(PathsTest, LegacyRuntimeFolderIsMovedOnceAndNewOneWins) {
  TempDir dir;
  ScopedEnv a("TALVERO_DATA_ROOT", dir.path().string()), b("LOCALAPPDATA", dir.path().string());
  fs::path root = dir.path() / "Talvero" / "packages";
  write_file(root / "premium/runtime/pyvenv.cfg", "x");
  EXPECT_EQ(resolve_package_runtime(PackageProfile::kNvidiaGpu), root / "nvidia-gpu/runtime");
  // The file inside must have come along: an answer with the new path alone would also fit a
  // runtime that was never moved.
  EXPECT_TRUE(fs::exists(root / "nvidia-gpu/runtime/pyvenv.cfg"));
  EXPECT_FALSE(fs::exists(root / "premium/runtime"));

  write_file(root / "cpu/runtime", "a file counts as present");
  write_file(root / "compatible/runtime/x", "legacy");
  EXPECT_EQ(resolve_package_runtime(PackageProfile::kCpu), root / "cpu/runtime");
  // With something already at the new path, the old folder is neither merged nor removed.
  EXPECT_TRUE(fs::exists(root / "compatible/runtime/x"));
}

TEST(PathsTest, FailedLegacyMoveYieldsTheLegacyFolder) {
  TempDir dir;
  ScopedEnv a("LOCALAPPDATA", dir.path().string());
  fs::path root = dir.path() / "Talvero" / "packages";
  write_file(root / "compatible/runtime/x", "legacy");
  // A plain file at packages/cpu means that cpu/runtime can neither exist nor be created, so the
  // rename fails and the old path has to come back.
  write_file(root / "cpu", "a file where the folder would go");
  EXPECT_EQ(resolve_package_runtime(PackageProfile::kCpu), root / "compatible/runtime");
}

}  // namespace
}  // namespace talvero::store
