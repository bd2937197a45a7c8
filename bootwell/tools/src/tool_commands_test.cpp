/*
 * Pins the exact command lines and the environment as plain data, without starting a process. The
 * first test compares each builder's full argument list with a literal one, so a changed order
 * fails just like a changed word. The second looks at the commands around such lists: the uv one
 * carries its environment, the Python one carries none.
 */
#include "talvero/bootwell/tools/tool_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvero::bootwell {
namespace {

using ::testing::ElementsAre;
using Args = std::vector<std::string>;

TEST(ToolCommandsTest, TheEightCommandLinesInArgumentOrder) {
  // The blank in the folder name shows that a path stays one argument and is neither split nor
  // quoted.
  const std::filesystem::path py =
      "/home/a b/.local/share/Talvero/packages/nvidia-gpu/runtime/bin/python";
  const std::string idx = "https://download.example/whl/cu128";
  // The name is the label printed when a case fails. For the audio check both sides use the same
  // constant, so that case pins the "-c" form and not the script's text; the prefetch case has a
  // value with a quote in it, which must arrive unchanged.
  struct Case {
    const char* name;
    Args got, want;
  } cases[] = {
      {"create runtime",
       create_runtime_args("/r t/runtime"),
       {"venv", "--managed-python", "--clear", "--python", "3.11", "/r t/runtime"}},
      {"install torch (local wheels)",
       install_local_wheels_args(py, idx, {"/d/torch-2.11.0.whl", "/d/torchaudio-2.11.0.whl"}),
       {"pip", "install", "--python", py.string(), "--index-url", idx, "/d/torch-2.11.0.whl",
        "/d/torchaudio-2.11.0.whl"}},
      {"install torch",
       install_torch_args(py, idx),
       {"pip", "install", "--python", py.string(), "--index-url", idx, "torch==2.11.0",
        "torchaudio==2.11.0"}},
      {"install talvero packages",
       install_packages_args(py, {"numpy==2.4.6", "PyYAML==6.0.3"}),
       {"pip", "install", "--python", py.string(), "--upgrade", "numpy==2.4.6", "PyYAML==6.0.3"}},
      {"repair torch stack",
       repair_torch_args(py, idx),
       {"pip", "install", "--python", py.string(), "--index-url", idx, "--reinstall",
        "torch==2.11.0", "torchaudio==2.11.0"}},
      {"start check", start_check_args(), {"-c", "import sys; print(sys.executable)"}},
      {"verify audio stack",
       verify_audio_stack_args(),
       {"-c", std::string(kVerifyAudioStackScript)}},
      {"prefetch model",
       prefetch_args("import sys\nprint(sys.argv)", {"/cache", "o'neil/m"}),
       {"-c", "import sys\nprint(sys.argv)", "/cache", "o'neil/m"}},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the cases that differ.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ToolCommandsTest, UvRunsGetTheUvEnvironmentInOrderAndPythonChecksNothing) {
  // These three paths are the layout fields uv_command reads, so the others can stay empty.
  InstallLayout layout;
  layout.uv = "/l/Talvero/tools/uv";
  layout.uv_cache = "/l/Talvero/cache/uv";
  layout.managed_python = "/l/Talvero/managed-python";
  platform::Command uv = uv_command(layout, {"--version"});
  EXPECT_EQ(uv.program, "/l/Talvero/tools/uv");
  EXPECT_THAT(uv.args, ElementsAre("--version"));
  using Env = std::pair<std::string, std::string>;
  // ElementsAre also fails on a missing, extra or reordered variable.
  EXPECT_THAT(uv.env_add, ElementsAre(Env{"UV_CACHE_DIR", "/l/Talvero/cache/uv"},
                                      Env{"UV_PYTHON_INSTALL_DIR", "/l/Talvero/managed-python"},
                                      Env{"UV_LINK_MODE", "copy"}, Env{"UV_SYSTEM_CERTS", "true"},
                                      Env{"PYTHONUTF8", "1"}, Env{"PYTHONIOENCODING", "utf-8"}));
  platform::Command py = python_command("/r/bin/python", verify_audio_stack_args());
  EXPECT_EQ(py.program, "/r/bin/python");
  // Nothing is added and nothing removed, so UV_* and PYTHONUTF8 do not reach the checks by this
  // route.
  EXPECT_TRUE(py.env_add.empty());
  EXPECT_TRUE(py.env_remove.empty());
}

}  // namespace
}  // namespace talvero::bootwell
