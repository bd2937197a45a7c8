// The command lines the installer runs with uv and with the runtime's Python, in their exact
// argument order, and the environment every uv run gets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvero/bootwell/tools/install_layout.h"
#include "talvero/platform/process.h"

namespace talvero::bootwell {

inline constexpr std::string_view kTorchPin = "torch==2.11.0";
inline constexpr std::string_view kTorchaudioPin = "torchaudio==2.11.0";

// UV_CACHE_DIR, UV_PYTHON_INSTALL_DIR, UV_LINK_MODE=copy, UV_SYSTEM_CERTS=true, PYTHONUTF8=1,
// PYTHONIOENCODING=utf-8, in this order.
std::vector<std::pair<std::string, std::string>> uv_environment(const InstallLayout& layout);

// The layout's uv with these arguments and the uv environment.
platform::Command uv_command(const InstallLayout& layout, std::vector<std::string> args);

// The runtime's interpreter with these arguments and nothing added to the environment.
platform::Command python_command(const std::filesystem::path& python,
                                 std::vector<std::string> args);

// uv: venv --managed-python --clear --python 3.11 <runtime>
std::vector<std::string> create_runtime_args(const std::filesystem::path& runtime);
// uv: pip install --python <py> --index-url <index> <wheel files>
std::vector<std::string> install_local_wheels_args(
    const std::filesystem::path& python, std::string_view index,
    const std::vector<std::filesystem::path>& wheels);
// uv: pip install --python <py> --index-url <index> torch==2.11.0 torchaudio==2.11.0
std::vector<std::string> install_torch_args(const std::filesystem::path& python,
                                            std::string_view index);
// uv: pip install --python <py> --upgrade <pins>
std::vector<std::string> install_packages_args(const std::filesystem::path& python,
                                               const std::vector<std::string>& pins);
// uv: pip install --python <py> --index-url <index> --reinstall torch==2.11.0 torchaudio==2.11.0
std::vector<std::string> repair_torch_args(const std::filesystem::path& python,
                                           std::string_view index);

// <py>: -c "import sys; print(sys.executable)"
std::vector<std::string> start_check_args();
// The audio-stack check: the pair imports, and torch is a CUDA build (a CPU build that a later
// package step put in its place would import and still leave the GPU unused).
inline constexpr std::string_view kVerifyAudioStackScript =
    "import torch, torchaudio\n"
    "if not torch.version.cuda:\n"
    "    raise SystemExit('torch ' + torch.__version__ + ' is no CUDA build')\n";
// <py>: -c <kVerifyAudioStackScript>
std::vector<std::string> verify_audio_stack_args();
// <py>: -c <script> <values...>; the values reach the script as sys.argv, never as source.
std::vector<std::string> prefetch_args(std::string script, std::vector<std::string> values);

}  // namespace talvero::bootwell
