#include "talvero/bootwell/tools/runtime.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvero/bootwell/files/files.h"
#include "tools_test_support.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RuntimeTest : public testing::ToolsTest {};

TEST_F(RuntimeTest, CreatesARealVenvThroughTheStandInUv) {
  // The plan asks for growth over 300 ms, which is room for about 15 ticks of 20 ms.
  plan(R"({"venv": {"grow": {"into": "managed", "bytes": 300000, "over_ms": 300}}})");
  ToolRunner runner(layout_.setup_log);
  ASSERT_TRUE(create_runtime_venv(runner, layout_, 1, 2, sink_, 20ms).ok()) << setup_log();

  fs::path python = venv_python(layout_.runtime);
  EXPECT_EQ(python, layout_.runtime / "bin" / "python");
  EXPECT_TRUE(fs::is_regular_file(layout_.runtime / "pyvenv.cfg"));
  // Inside a virtual environment sys.prefix is the environment's own folder, not that of the base
  // Python, so running the interpreter shows more than the presence of its files.
  auto child = platform::system_process_spawner().spawn(
      platform::Command{.program = python.string(),
                        .args = {"-c", "import sys; print(sys.prefix)"},
                        .std_out = platform::Stdio::kPipe});
  ASSERT_TRUE(child.ok());
  auto out = platform::wait_with_output(**child);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->std_out, layout_.runtime.string() + "\n")
      << "the venv is the interpreter's prefix";

  auto calls = uv_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], Json::array({"venv", "--managed-python", "--clear", "--python",
                                           "3.11", layout_.runtime.string()}));
  EXPECT_EQ(calls[0]["env"]["UV_CACHE_DIR"], layout_.uv_cache.string());
  EXPECT_EQ(calls[0]["env"]["UV_PYTHON_INSTALL_DIR"], layout_.managed_python.string());
  EXPECT_EQ(calls[0]["env"]["UV_LINK_MODE"], "copy");

  // Without this check the loop below would also pass on an empty list.
  ASSERT_FALSE(sink_.updates.empty());
  for (const ProgressUpdate& u : sink_.updates) {
    EXPECT_EQ(u.stage, "runtime");
    EXPECT_EQ(u.message, "Dateien werden vorbereitet.");
    EXPECT_EQ(u.detail, "Talvero richtet die lokale Basis weiter ein.");
    EXPECT_EQ(u.percent, 1) << "start 1, ceiling 2: the ticks climb to 1";
  }
  EXPECT_EQ(setup_log(),
            fmt::format("run create runtime: \"{}\" \"venv\" \"--managed-python\" \"--clear\" "
                        "\"--python\" \"3.11\" \"{}\"\ncreate runtime ok\n",
                        layout_.uv.string(), layout_.runtime.string()));
}

TEST_F(RuntimeTest, AFailingUvIsWrapped) {
  // uv starts but exits with 2, so the runner's text (label, stderr line, log path) follows the
  // prefix of the second step.
  plan(R"({"venv": {"exit": 2, "stderr": "error: No interpreter found for Python 3.11\n"}})");
  ToolRunner runner(layout_.setup_log);
  auto result = create_runtime_venv(runner, layout_, 1, 2, sink_, 20ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            fmt::format("Basis konnte nicht vorbereitet werden: create runtime: error: No "
                        "interpreter found for Python 3.11. Log: {}",
                        layout_.setup_log.string()));
}

TEST_F(RuntimeTest, AMissingUvIsWrapped) {
  // Nothing puts a file at this path, so the start itself fails and there is no exit code; the
  // prefix is the same as for a uv that ran and failed.
  layout_.uv = layout_.tools / "uv";
  ToolRunner runner(layout_.setup_log);
  auto result = create_runtime_venv(runner, layout_, 1, 2, sink_, 20ms);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("Basis konnte nicht vorbereitet werden: Befehl konnte "
                                         "nicht gestartet werden (create runtime): No such file"));
}

TEST_F(RuntimeTest, AParentThatCannotBeCreatedStartsNothing) {
  // Two levels above the runtime is the `packages` folder. A plain file there keeps
  // `packages/nvidia-gpu` from being created.
  testutil::write_file(layout_.runtime.parent_path().parent_path(), "a file in the way");
  ToolRunner runner(layout_.setup_log);
  auto result = create_runtime_venv(runner, layout_, 1, 2, sink_, 20ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Installationsordner konnte nicht vorbereitet werden: Not a directory");
  // An empty call log shows that the function returned before it reached uv.
  EXPECT_TRUE(uv_calls().empty());
}

}  // namespace
}  // namespace talvero::bootwell
