// Which downloads a run takes up again: the uv archive's for either package, the pinned torch
// wheels' for "nvidia-gpu" only, never a file of another download.
#include "talvero/bootwell/pipeline/reused_downloads.h"

#include <gtest/gtest.h>

#include "talvero/common/testing.h"

namespace talvero::bootwell {
namespace {

// Both names must pass is_pinned_torch_wheel(), so a change of the pinned wheels has to be
// followed here and in the near-miss names below.
constexpr const char* kTorch = "torch-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl";
constexpr const char* kAudio = "torchaudio-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl";

TEST(ReusedDownloads, EachPackageCountsOnlyWhatItsRunTakesUpAgain) {
  // cpu and gpu are the answers expected for the two profiles. The stream file of "uv.tar.gz" is
  // "uv.tar.download", because only the last extension is replaced.
  struct Case {
    std::string name;
    bool cpu;
    bool gpu;
  } cases[] = {
      {"uv.tar.gz", true, true},
      {"uv.tar.gz.chunkdata", true, true},
      {"uv.tar.gz.chunkdone", true, true},
      {"uv.tar.download", true, true},
      {kTorch, false, true},
      {kAudio, false, true},
      {std::string(kTorch) + ".chunkdata", false, true},
      {std::string(kAudio) + ".chunkinfo", false, true},
      {"torch-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.download", false, true},
      // Wheels of another version, Python or machine, and files of no download of ours.
      {"torch-2.10.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl", false, false},
      {"torch-2.11.0+cu128-cp312-cp312-manylinux_2_28_x86_64.whl", false, false},
      {"torch-2.11.0-cp311-cp311-macosx_11_0_arm64.whl", false, false},
      {"torch-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl.old", false, false},
      {"uv.tar.gz.bak", false, false},
      {"notes.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_reused_by(InstallProfile::kCpu, c.name), c.cpu) << c.name;
    EXPECT_EQ(download_reused_by(InstallProfile::kNvidiaGpu, c.name), c.gpu) << c.name;
  }
}

TEST(ReusedDownloads, TheFolderIsMeasuredByTheSizesOfTheReusedFiles) {
  testutil::TempDir dir;
  const auto downloads = dir.path() / "downloads";
  // The folder does not exist yet: the directory iterator reports an error, the loop is never
  // entered and the sum stays 0.
  EXPECT_EQ(reused_download_bytes(InstallProfile::kCpu, downloads), 0u) << "no folder yet";
  testutil::write_file(downloads / "uv.tar.gz.chunkdata", std::string(1000, 'u'));
  testutil::write_file(downloads / kTorch, "");
  // 3,000,000,000 is above 2,147,483,647, so a sum kept in a signed 32-bit number would fail here.
  std::filesystem::resize_file(downloads / kTorch, 3'000'000'000);  // sparse, counted by size
  testutil::write_file(downloads / "notes.txt", std::string(50, 'n'));
  // A directory with a reusable name: it passes the name rule but is no regular file, so it adds
  // nothing.
  std::filesystem::create_directories(downloads / (std::string(kAudio) + ".chunkdata"));
  // A link to the big wheel under the other wheel's name. is_regular_file() follows links, so
  // without the separate symlink check the wheel would count twice and give 6,000,001,000.
  std::filesystem::create_symlink(downloads / kTorch, downloads / kAudio);
  EXPECT_EQ(reused_download_bytes(InstallProfile::kCpu, downloads), 1000u);
  // 1000 bytes of the uv part file plus 3,000,000,000 of the torch wheel; the 50 bytes of
  // notes.txt are in neither sum.
  EXPECT_EQ(reused_download_bytes(InstallProfile::kNvidiaGpu, downloads), 3'000'001'000u);
}

}  // namespace
}  // namespace talvero::bootwell
