/*
 * Tests the install check on a temporary folder tree that stands in for the real packages and
 * model cache. Helpers lay down the smallest set of files that counts as a venv or a model, and
 * each test then removes, shrinks or replaces one piece to see which status flag drops. The files
 * hold no usable content, since the check goes by presence, kind, size and the text of refs/main.
 * Later tests cover the install mark and the table of marker names.
 */
#include "talvero/store/install_check.h"

#include <gtest/gtest.h>

#include "talvero/common/testing.h"
#include "talvero/store/paths.h"

namespace talvero::store {
namespace {

namespace fs = std::filesystem;
using talvero::testutil::ScopedEnv;
using talvero::testutil::TempDir;
using talvero::testutil::write_file;

constexpr std::uintmax_t k16MiB = 16777216;

// A sparse file of the given size: no real data is written.
void sized_file(const fs::path& p, std::uintmax_t size) {
  // resize_file needs an existing file, so an empty one is written first and then grown.
  write_file(p, "");
  fs::resize_file(p, size);
}

// Packages and models are looked up below LOCALAPPDATA, which points at the temporary folder
// itself, while the data root gets a subfolder of its own.
class InstallCheckTest : public ::testing::Test {
 protected:
  InstallCheckTest()
      : data_("TALVERO_DATA_ROOT", (dir_.path() / "roaming").string()),
        local_("LOCALAPPDATA", dir_.path().string()) {}

  fs::path packages() const { return dir_.path() / "Talvero" / "packages"; }
  fs::path cache() const { return dir_.path() / "Talvero" / "models" / "hf_cache"; }

  // Writes only the reference and returns the abc123 folder whatever the argument says. Passing
  // "other" therefore points the reference away from files that are still in place.
  fs::path whisper_snapshot(const std::string& refs_main = "abc123\n") {
    fs::path repo = cache() / "models--openai--whisper-large-v3-turbo";
    write_file(repo / "refs" / "main", refs_main);
    return repo / "snapshots" / "abc123";
  }
  void whisper_model(std::uintmax_t size) {
    fs::path snap = whisper_snapshot();
    write_file(snap / "config.json", "{}");
    write_file(snap / "tokenizer.json", "{}");
    sized_file(snap / "model.safetensors", size);
  }
  fs::path parakeet_model(std::uintmax_t size) {
    fs::path dir = cache() / "onnx" / "parakeet-tdt-0.6b-v3";
    for (const char* name :
         {"config.json", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"}) {
      write_file(dir / name, "x");
    }
    sized_file(dir / "encoder-model.onnx.data", size);
    return dir;
  }
  void venv(const std::string& profile) {
    write_file(packages() / profile / "runtime" / "bin" / "python", "");
    write_file(packages() / profile / "runtime" / "pyvenv.cfg", "");
  }

  // Has to stay ahead of the two environment members, whose values are built from its path.
  TempDir dir_;
  ScopedEnv data_, local_;
};

// The limit is inclusive: 16777215 bytes are too few and 16777216 are enough. The last check shows
// that one profile's model does not count for the other.
TEST_F(InstallCheckTest, WhisperModelNeedsSixteenMiB) {
  whisper_model(k16MiB - 1);
  EXPECT_FALSE(package_status(PackageProfile::kNvidiaGpu).model_ready);
  whisper_model(k16MiB);
  EXPECT_TRUE(package_status(PackageProfile::kNvidiaGpu).model_ready);
  EXPECT_FALSE(package_status(PackageProfile::kCpu).model_ready);
}

TEST_F(InstallCheckTest, WhisperModelNeedsTheSnapshotNamedByRefsMain) {
  whisper_model(k16MiB);
  // Blanks in front and a CR LF behind are trimmed, so this still names abc123.
  whisper_snapshot("  abc123\r\n");
  EXPECT_TRUE(package_status(PackageProfile::kNvidiaGpu).model_ready);
  whisper_snapshot("other");
  EXPECT_FALSE(package_status(PackageProfile::kNvidiaGpu).model_ready);
  fs::remove(cache() / "models--openai--whisper-large-v3-turbo" / "refs" / "main");
  EXPECT_FALSE(package_status(PackageProfile::kNvidiaGpu).model_ready);
}

TEST_F(InstallCheckTest, ParakeetModelNeedsEveryFile) {
  fs::path dir = parakeet_model(k16MiB);
  EXPECT_TRUE(package_status(PackageProfile::kCpu).model_ready);
  fs::remove(dir / "vocab.txt");
  // The name exists again, but as a folder; only a regular file counts.
  fs::create_directories(dir / "vocab.txt");
  EXPECT_FALSE(package_status(PackageProfile::kCpu).model_ready);
  fs::remove(dir / "vocab.txt");
  // Puts the file back, so that the size of the data file is the only thing left to fail the last
  // check.
  write_file(dir / "vocab.txt", "x");
  sized_file(dir / "encoder-model.onnx.data", k16MiB - 1);
  EXPECT_FALSE(package_status(PackageProfile::kCpu).model_ready);
}

TEST_F(InstallCheckTest, RuntimeLayouts) {
  EXPECT_FALSE(package_status(PackageProfile::kCpu).runtime_ready);
  write_file(packages() / "cpu" / "runtime" / "bin" / "python", "");
  EXPECT_FALSE(package_status(PackageProfile::kCpu).runtime_ready);  // no pyvenv.cfg
  venv("cpu");
  EXPECT_TRUE(package_status(PackageProfile::kCpu).runtime_ready);

  // A bare runtime with its interpreter directly inside, under the legacy name: moved and ready.
  write_file(packages() / "premium" / "runtime" / "bin" / "python3", "");
  EXPECT_TRUE(package_status(PackageProfile::kNvidiaGpu).runtime_ready);
  // Has to come after the status query above, because that query is what moves the legacy folder.
  EXPECT_TRUE(fs::exists(packages() / "nvidia-gpu" / "runtime" / "bin" / "python3"));
}

TEST_F(InstallCheckTest, VenvInterpreterLinkCounts) {
  fs::path bin = packages() / "cpu" / "runtime" / "bin";
  write_file(dir_.path() / "python3.11", "");
  write_file(packages() / "cpu" / "runtime" / "pyvenv.cfg", "");
  fs::create_directories(bin);
  // The link leads out of the runtime folder to a file elsewhere, as venv interpreters commonly
  // do.
  fs::create_symlink(dir_.path() / "python3.11", bin / "python");
  EXPECT_TRUE(package_status(PackageProfile::kCpu).runtime_ready);
}

TEST_F(InstallCheckTest, InstalledNeedsRuntimeAndModelButNoMarker) {
  venv("nvidia-gpu");
  // Fields not named in the expected status are compared at their defaults, so this also checks
  // that no model and no marker were found.
  EXPECT_EQ(package_status(PackageProfile::kNvidiaGpu),
            (PackageStatus{.installed = false, .runtime_ready = true}));
  whisper_model(k16MiB);
  EXPECT_EQ(package_status(PackageProfile::kNvidiaGpu),
            (PackageStatus{.installed = true, .runtime_ready = true, .model_ready = true}));
  // The package was already installed without this file; it changes the marker flag alone. The
  // text comparison also pins the JSON key names and their order.
  write_file(cache() / ".talvero-whisper.json", "{}");
  EXPECT_EQ(to_compact_json(package_status_json(package_status(PackageProfile::kNvidiaGpu))),
            R"({"installed":true,"runtimeReady":true,"modelReady":true,"markerReady":true})");
}

// A run that was killed after it set the mark left a runtime that looks whole; it is not
// installed until a run completes and clears the mark. The other profile is not touched.
TEST_F(InstallCheckTest, AnInstallMarkKeepsThePackageFromCountingAsInstalled) {
  // Both profiles are made complete, so a mark that leaked from one to the other would show.
  venv("cpu");
  parakeet_model(k16MiB);
  venv("nvidia-gpu");
  whisper_model(k16MiB);
  ASSERT_TRUE(package_status(PackageProfile::kCpu).installed);  // installed before marks existed

  ASSERT_TRUE(mark_install_in_progress(PackageProfile::kCpu).ok());
  EXPECT_EQ(install_mark_path(PackageProfile::kCpu), packages() / "cpu" / "install-in-progress");
  EXPECT_EQ(package_status(PackageProfile::kCpu),
            (PackageStatus{.installed = false, .runtime_ready = false, .model_ready = true}));
  EXPECT_TRUE(package_status(PackageProfile::kNvidiaGpu).installed);

  // The runtime folder replaced meanwhile (a repair starts from a fresh venv): still marked.
  fs::remove_all(packages() / "cpu" / "runtime");
  // Rebuilds a whole runtime, which leaves the mark as the only reason for the package not to
  // count.
  venv("cpu");
  EXPECT_FALSE(package_status(PackageProfile::kCpu).installed);

  ASSERT_TRUE(clear_install_mark(PackageProfile::kCpu).ok());
  EXPECT_TRUE(package_status(PackageProfile::kCpu).installed);
  EXPECT_TRUE(clear_install_mark(PackageProfile::kCpu).ok()) << "no mark is nothing to clear";
}

TEST_F(InstallCheckTest, AnInstallMarkThatCannotBeWrittenOrRemovedIsAnError) {
  // A regular file takes the place of the profile's folder, so the mark has no folder to be
  // written into.
  write_file(packages() / "cpu", "a file where the profile's folder belongs");
  auto marked = mark_install_in_progress(PackageProfile::kCpu);
  ASSERT_FALSE(marked.ok());
  EXPECT_FALSE(marked.error().empty());

  fs::create_directories(install_mark_path(PackageProfile::kNvidiaGpu));  // a folder: not unlinked
  // Only an absent mark is forgiven when clearing; failing to remove a folder is a different error
  // and is passed on.
  EXPECT_FALSE(clear_install_mark(PackageProfile::kNvidiaGpu).ok());
  EXPECT_FALSE(package_status(PackageProfile::kNvidiaGpu).runtime_ready);
}

// One cache entry with the answer expected for each profile. Both are given because a marker of
// one profile must not count for the other.
struct MarkerCase {
  const char* name;
  std::string entry;
  bool as_folder;
  bool want_gpu, want_cpu;
};

class MarkerTest : public InstallCheckTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerTest, InTheModelCache) {
  const MarkerCase& c = GetParam();
  if (c.as_folder) {
    fs::create_directories(cache() / c.entry);
  } else {
    write_file(cache() / c.entry, "{}");
  }
  EXPECT_EQ(package_status(PackageProfile::kNvidiaGpu).marker_ready, c.want_gpu);
  EXPECT_EQ(package_status(PackageProfile::kCpu).marker_ready, c.want_cpu);
}

// A marker is a regular file whose name begins with ".talvero-" and contains one of the profile's
// words, in upper or lower case. ".talvero-pkg-parakeet.ok" counts for the CPU profile because the
// word may stand anywhere after the prefix, while the bare prefix counts for neither.
INSTANTIATE_TEST_SUITE_P(
    Table, MarkerTest,
    ::testing::Values(MarkerCase{"whisper_file", ".talvero-whisper.json", false, true, false},
                      MarkerCase{"whisper_folder", ".talvero-whisper.json", true, false, false},
                      MarkerCase{"upper_case", ".TALVERO-CUDA", false, true, false},
                      MarkerCase{"word_anywhere", ".talvero-pkg-parakeet.ok", false, false, true},
                      MarkerCase{"no_leading_dot", "talvero-whisper", false, false, false},
                      MarkerCase{"prefix_only", ".talvero-", false, false, false}),
    [](const auto& info) { return info.param.name; });

// The runtime folder is the second place searched. It holds no interpreter here, so the marker is
// found even when the runtime is not ready.
TEST_F(InstallCheckTest, MarkerInTheRuntime) {
  write_file(packages() / "cpu" / "runtime" / ".talvero-compatible", "");
  EXPECT_TRUE(package_status(PackageProfile::kCpu).marker_ready);
}

}  // namespace
}  // namespace talvero::store
