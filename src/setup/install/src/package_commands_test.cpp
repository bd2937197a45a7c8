// The package choice commands on private data and local folders with real package layouts:
// the state object, the activation words and its refusals (the file then unchanged), and the
// download totals.
#include "talvero/setup/install/package_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "talvero/common/testing.h"

namespace talvero::setup::install {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testutil::read_file;
using testutil::write_file;

// Points both data roots into a temporary folder and builds package layouts there, so the commands
// run on real files without touching the user's own.
class PackageCommandsTest : public ::testing::Test {
 protected:
  PackageCommandsTest()
      : data_env_("TALVERO_DATA_ROOT", (dir_ / "roaming").string()),
        local_env_("LOCALAPPDATA", (dir_ / "local").string()) {}

  fs::path active_file() const { return dir_ / "roaming/config/active-package.json"; }
  fs::path local() const { return dir_ / "local/Talvero"; }

  // An empty interpreter file and a one-line config are enough for the runtime to count as ready;
  // nothing is executed.
  void install_runtime(const std::string& profile) const {
    write_file(local() / "packages" / profile / "runtime/bin/python", "");
    write_file(local() / "packages" / profile / "runtime/pyvenv.cfg", "home = /usr/bin\n");
  }
  // A complete CPU package: its runtime and the model files, with the weights in the one large
  // file.
  void install_cpu() const {
    install_runtime("cpu");
    const fs::path model = local() / "models/hf_cache/onnx/parakeet-tdt-0.6b-v3";
    for (const char* name :
         {"config.json", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"}) {
      write_file(model / name, "x");
    }
    large_file(model / "encoder-model.onnx.data");
  }
  // Follows the Hugging Face cache layout: `refs/main` holds the revision, here "abc" with a line
  // end, and the files lie in the snapshot folder of that name.
  void install_nvidia_model() const {
    const fs::path repo = local() / "models/hf_cache/models--openai--whisper-large-v3-turbo";
    write_file(repo / "refs/main", "abc\n");
    write_file(repo / "snapshots/abc/config.json", "{}");
    write_file(repo / "snapshots/abc/tokenizer.json", "{}");
    large_file(repo / "snapshots/abc/model.safetensors");
  }
  // 16u << 20 is 16,777,216 bytes. The model counts as present at this size, while the file takes
  // up almost no disk space.
  static void large_file(const fs::path& path) {
    write_file(path, "");
    fs::resize_file(path, 16u << 20);  // sparse
  }

  // Declared before the environment overrides, because their initializers build paths from it.
  testutil::TempDir dir_;
  testutil::ScopedEnv data_env_, local_env_;
};

// With neither an active file nor an engine setting the load still succeeds; a first start is no
// error.
TEST_F(PackageCommandsTest, NothingSetUpGivesNullsAndBothStatuses) {
  auto state = package_state_load();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(to_compact_json(*state),
            R"({"active":null,"activeEngine":null,"cpuInstalled":false,)"
            R"("nvidiaGpuInstalled":false,"cpuStatus":{"installed":false,"runtimeReady":false,)"
            R"("modelReady":false,"markerReady":false},"nvidiaGpuStatus":{"installed":false,)"
            R"("runtimeReady":false,"modelReady":false,"markerReady":false}})");
}

TEST_F(PackageCommandsTest, TheActivePackageAndItsEngineWithTheStatusesOfBoth) {
  install_cpu();
  // Only the runtime, so the package shows `runtimeReady` true but `installed` false: both parts
  // are needed.
  install_runtime("nvidia-gpu");
  // The older name in the file is answered with today's word, "cpu".
  write_file(active_file(), R"({"active": "compatible"})");
  auto state = package_state_load();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["active"], "cpu");
  EXPECT_EQ((*state)["activeEngine"], "parakeet");
  EXPECT_EQ((*state)["cpuInstalled"], true);
  EXPECT_EQ((*state)["nvidiaGpuInstalled"], false);
  EXPECT_EQ((*state)["nvidiaGpuStatus"]["runtimeReady"], true);
  EXPECT_EQ((*state)["nvidiaGpuStatus"]["modelReady"], false);

  // Derived from the older engine setting when no file names one.
  fs::remove(active_file());
  write_file(dir_ / "roaming/config/settings.json", R"({"transcription_engine": "Whisper"})");
  // Loaded again without any reset, so the command has to read the files on each call.
  state = package_state_load();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["active"], "nvidia-gpu");
  EXPECT_EQ((*state)["activeEngine"], "whisper");
}

// A file that exists but does not parse is an error, unlike a missing one, which gives nulls. Only
// the start of the text is compared, since the rest comes from the parser.
TEST_F(PackageCommandsTest, AnUnreadableActivePackageFileIsAnsweredWithItsText) {
  write_file(active_file(), "{not json");
  auto state = package_state_load();
  ASSERT_FALSE(state.ok());
  ASSERT_TRUE(state.error().is_string());
  EXPECT_THAT(state.error().get<std::string>(),
              StartsWith("Paketstatus konnte nicht gelesen werden: parse: "));
}

TEST_F(PackageCommandsTest, ActivationWordsAreTrimmedAndFoldedIncludingTheOlderNames) {
  // Both packages have to be complete, or activation would refuse a correct word for a missing
  // model.
  install_cpu();
  install_runtime("nvidia-gpu");
  install_nvidia_model();
  struct Case {
    std::string word;
    std::string active;
  };
  // Neighbouring cases switch between the two packages, so each activation has to change the file
  // and cannot pass on the content of the one before. The last case shows that trimming also takes
  // the ideographic space and the no-break space.
  const std::vector<Case> cases = {
      {"  NVIDIA-GPU \n", "nvidia-gpu"},
      {"cpu", "cpu"},
      {"Premium", "nvidia-gpu"},
      {"Compatible", "cpu"},
      {"\u3000nvidia-gpu\u00a0", "nvidia-gpu"},
  };
  for (const auto& c : cases) {
    auto answer = package_activate(c.word);
    ASSERT_TRUE(answer.ok()) << c.word;
    EXPECT_EQ(*answer, nullptr);
    // The file holds the plain profile name whatever word was given, indented by two spaces and
    // with a final line end.
    EXPECT_EQ(read_file(active_file()), "{\n  \"active\": \"" + c.active + "\"\n}\n") << c.word;
  }
}

TEST_F(PackageCommandsTest, RefusalsAreTextsAndLeaveTheFileAsItWas) {
  install_cpu();
  install_runtime("nvidia-gpu");  // its model is missing
  // Written on one line, unlike the indented form the command writes, so even rewriting the same
  // package would be noticed.
  write_file(active_file(), R"({"active": "nvidia-gpu"})");
  struct Case {
    std::string word;
    std::string error;
  };
  // The first three fail at the parser; "c pu" shows that inner spaces are kept. The last two are
  // known words and fail only at the installed check.
  const std::vector<Case> cases = {
      {"", "Unbekanntes Paket."},
      {"gpu", "Unbekanntes Paket."},
      {"c pu", "Unbekanntes Paket."},
      {"nvidia-gpu", "Dieses Modell ist noch nicht fertig geladen."},
      {"PREMIUM", "Dieses Modell ist noch nicht fertig geladen."},
  };
  for (const auto& c : cases) {
    auto answer = package_activate(c.word);
    ASSERT_FALSE(answer.ok()) << c.word;
    EXPECT_EQ(answer.error(), Json(c.error)) << c.word;
    EXPECT_EQ(read_file(active_file()), R"({"active": "nvidia-gpu"})");
  }
}

TEST_F(PackageCommandsTest, AFailedWriteIsItsPlainTextForm) {
  // Without an installed package the command would refuse before it came to the write.
  install_cpu();
  fs::create_directories(active_file());  // nothing can be renamed onto a folder
  auto answer = package_activate("cpu");
  ASSERT_FALSE(answer.ok());
  ASSERT_TRUE(answer.error().is_string());
  EXPECT_THAT(answer.error().get<std::string>(), StartsWith("io: "));
  EXPECT_TRUE(fs::is_directory(active_file()));
}

// The GPU size is above 4,294,967,295, so these numbers do not fit in 32 bits.
TEST_F(PackageCommandsTest, DownloadTotalsAreTheTwoPackageSizes) {
  auto totals = package_download_totals();
  ASSERT_TRUE(totals.ok());
  EXPECT_EQ(to_compact_json(*totals), R"({"cpuBytes":2517000000,"nvidiaGpuBytes":4367000000})");
  EXPECT_EQ(package_download_bytes(store::PackageProfile::kNvidiaGpu), 4367000000u);
}

}  // namespace
}  // namespace talvero::setup::install
