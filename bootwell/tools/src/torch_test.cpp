#include "talvero/bootwell/tools/torch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/tools/runtime.h"
#include "tools_test_support.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class TorchTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    torch_wheels();
    ToolRunner runner(layout_.setup_log);
    // This is the first recorded uv call, so the calls of a test begin at index 1. The period of 1
    // s is for runs whose ticks are not under test; the others use 20 ms.
    ASSERT_TRUE(create_runtime_venv(runner, layout_, 1, 2, sink_, 1s).ok());
    python_ = venv_python(layout_.runtime);
    fs::remove(layout_.setup_log);
    sink_.updates.clear();
  }
  // Each setup.log entry's first line ("run {label}" without the command), in order.
  std::vector<std::string> log_heads() const {
    // An entry that starts with "run verify audio stack:" and goes on with the command becomes
    // "run verify audio stack". Other entries keep their whole first line, and find returning npos
    // leaves the text uncut.
    std::vector<std::string> heads;
    for (std::string entry : testing::log_entries(layout_.setup_log)) {
      entry = entry.substr(0, entry.find('\n'));
      if (entry.rfind("run ", 0) == 0) entry = entry.substr(0, entry.find(':'));
      heads.push_back(entry);
    }
    return heads;
  }

  fs::path python_;
};

TEST_F(TorchTest, DirectInstallFromTheIndex) {
  ToolRunner runner(layout_.setup_log);
  ASSERT_TRUE(install_torch_direct(runner, layout_, python_, 2, 62, sink_, 20ms).ok());
  auto calls = uv_calls();
  // One call from the fixture and one from the install.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["argv"],
            Json::array({"pip", "install", "--python", python_.string(), "--index-url",
                         layout_.torch_index, "torch==2.11.0", "torchaudio==2.11.0"}));
  EXPECT_TRUE(verify_audio_stack(runner, python_)) << "the pair imports";
  for (const ProgressUpdate& u : sink_.updates) {
    EXPECT_EQ(u.detail, "Talvero arbeitet weiter.");
    // Ticks begin one above the start, so 2 gives 3 as the lowest value, and the ceiling of 62 may
    // be reached.
    EXPECT_GE(u.percent, 3);
    EXPECT_LE(u.percent, 62);
  }
}

TEST_F(TorchTest, RepairLeavesAnImportablePairAlone) {
  ToolRunner runner(layout_.setup_log);
  ASSERT_TRUE(install_torch_direct(runner, layout_, python_, 2, 62, sink_, 1s).ok());
  // Clearing both here leaves just what the repair adds, so the checks below can expect no update
  // and exactly two log entries.
  fs::remove(layout_.setup_log);
  sink_.updates.clear();
  ASSERT_TRUE(repair_torch_stack(runner, layout_, python_, {}, sink_, 20ms).ok());
  // The two calls are the fixture's and the direct install's; the repair added none.
  EXPECT_EQ(uv_calls().size(), 2u) << "no uv run";
  EXPECT_TRUE(sink_.updates.empty());
  EXPECT_EQ(log_heads(),
            (std::vector<std::string>{"run verify audio stack", "verify audio stack ok"}));
}

TEST_F(TorchTest, RepairReinstallsAnUnimportablePair) {
  // The first install succeeds for uv but leaves a torch that does not import; the run with
  // `--reinstall` mends it.
  plan(R"({"pip": {"torch": "broken_until_reinstall"}})");
  ToolRunner runner(layout_.setup_log);
  ASSERT_TRUE(install_torch_direct(runner, layout_, python_, 2, 62, sink_, 1s).ok());
  ASSERT_FALSE(verify_audio_stack(runner, python_)) << "the stand-in left torch broken";
  // The check above has written to the log as well, so it is cleared before the repair.
  fs::remove(layout_.setup_log);
  sink_.updates.clear();

  ASSERT_TRUE(repair_torch_stack(runner, layout_, python_, {}, sink_, 20ms).ok());
  EXPECT_TRUE(verify_audio_stack(runner, python_));
  auto calls = uv_calls();
  EXPECT_EQ(calls.back()["argv"], Json::array({"pip", "install", "--python", python_.string(),
                                               "--index-url", layout_.torch_index, "--reinstall",
                                               "torch==2.11.0", "torchaudio==2.11.0"}));
  ASSERT_FALSE(sink_.updates.empty());
  const ProgressUpdate& first = sink_.updates.front();
  EXPECT_EQ(first.stage, "packages");
  EXPECT_EQ(first.message, "Ein Teil wird neu eingerichtet.");
  EXPECT_EQ(first.percent, 67);
  EXPECT_EQ(first.detail,
            "Talvero hat einen beschädigten Teil erkannt und ersetzt ihn jetzt. Das kann einige "
            "Minuten dauern.");
  // Index 0 is the announcement at 67; the ticks of the reinstall follow it, from 64 + 1 up to 66.
  for (std::size_t i = 1; i < sink_.updates.size(); ++i) {
    EXPECT_EQ(sink_.updates[i].detail,
              "Talvero ersetzt den beschädigten Teil und prüft ihn danach.");
    EXPECT_GE(sink_.updates[i].percent, 65);
    EXPECT_LE(sink_.updates[i].percent, 66);
  }
  std::vector<std::string> heads = log_heads();
  std::vector<std::string> want = {
      "run verify audio stack",
      "verify audio stack failed with status Some(1)",
      "torch/torchaudio import failed; forcing pinned reinstall from torch index",
      "run repair torch stack",
      "repair torch stack ok",
      "run verify audio stack",
      "verify audio stack ok",
      "torch/torchaudio repaired and verified",
  };
  // The extra check after the repair has added two entries to the eight wanted, and they are cut
  // off here. The min keeps a list that is too short from being padded.
  heads.resize(std::min(heads.size(), want.size()));
  EXPECT_EQ(heads, want);
}

TEST_F(TorchTest, ARepairThatLeavesItBrokenSaysSo) {
  plan(R"({"pip": {"torch": "always_broken"}})");
  ToolRunner runner(layout_.setup_log);
  ASSERT_TRUE(install_torch_direct(runner, layout_, python_, 2, 62, sink_, 1s).ok());
  // With the install's entries gone, the positions searched below belong to the repair alone.
  fs::remove(layout_.setup_log);
  auto result = repair_torch_stack(runner, layout_, python_, {}, sink_, 20ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Die Einrichtung konnte einen beschädigten Teil nicht ersetzen. Bitte versuche es "
            "erneut.");
  std::string log = setup_log();
  EXPECT_THAT(log, HasSubstr("\nrepair torch stack ok\n"));
  // The last failed check stands after the successful reinstall, so it is the second check that
  // decided the result.
  EXPECT_LT(log.find("\nrepair torch stack ok\n"), log.rfind("verify audio stack failed"));
  EXPECT_THAT(log, Not(HasSubstr("repaired and verified")));
}

TEST_F(TorchTest, AFailedReinstallIsTheRunnersText) {
  plan(R"({"pip": {"torch": "always_broken"}})");
  ToolRunner runner(layout_.setup_log);
  ASSERT_TRUE(install_torch_direct(runner, layout_, python_, 2, 62, sink_, 1s).ok());
  // The plan changes between the two runs: the install had to succeed and leave torch broken, and
  // now uv itself has to fail. The error is then the runner's text and not the repair's own
  // sentence.
  plan(R"({"pip": {"exit": 1, "stderr": "error: Failed to fetch: connection reset\n"}})");
  auto result = repair_torch_stack(runner, layout_, python_, {}, sink_, 20ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), fmt::format("repair torch stack: error: Failed to fetch: connection "
                                        "reset. Log: {}",
                                        layout_.setup_log.string()));
}

TEST_F(TorchTest, AHangingImportIsEndedAtTheCheckLimit) {
  // A CUDA initialisation that never returns.
  testutil::write_file(
      layout_.runtime / "lib" / "python3.11" / "site-packages" / "torch" / "__init__.py",
      "import time\ntime.sleep(3600)\n");
  // The import sleeps for an hour, so the check can return quickly only if the runner ends it at
  // the 1 s set here.
  RunnerLimits limits;
  limits.audio_check = 1s;
  limits.pipe_grace = 300ms;
  ToolRunner runner(layout_.setup_log, platform::system_process_spawner(), limits);
  EXPECT_FALSE(verify_audio_stack(runner, python_));
  // The timeout has its own log line, while the caller sees the same false as for a failed import.
  EXPECT_THAT(setup_log(), HasSubstr("\nverify audio stack timed out after 1 s\n"));
}

}  // namespace
}  // namespace talvero::bootwell
