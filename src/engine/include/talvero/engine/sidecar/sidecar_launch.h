// What the sidecar process is started from: the recognizer script beside the program, the
// Python of the active package's runtime, and the environment that tells the script its engine,
// its model folders and the profile file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvero/common/result.h"
#include "talvero/engine/sidecar/sidecar_error.h"

namespace talvero::engine {

inline constexpr std::string_view kSidecarScriptName = "transcribe_sidecar.py";

// The first existing (file or folder) of: python/transcribe_sidecar.py and
// resources/python/transcribe_sidecar.py in `program_dir`, then python/transcribe_sidecar.py in
// `development_dir` (none when it is empty: the program runs outside its build tree). Without a
// program folder only the development candidate is looked at. When none exists: ScriptNotFound
// naming the first candidate.
Result<std::filesystem::path, SidecarError> find_sidecar_script(
    const std::optional<std::filesystem::path>& program_dir,
    const std::filesystem::path& development_dir);

// The same for this program: its file's folder, and the source tree it was built from.
Result<std::filesystem::path, SidecarError> find_sidecar_script();

// The interpreter of a package runtime folder: a venv's bin/python when that is an existing
// file, else a bare runtime's bin/python3 (whether or not it exists).
std::filesystem::path package_python(const std::filesystem::path& runtime_dir);

// TALVERO_MODEL_HOME when set and not empty, else the model cache under the local data folder.
std::filesystem::path sidecar_model_home();

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The variables the sidecar gets on top of the program's environment, in the order they are
// set, for an engine and a model folder. HF_HUB_OFFLINE and TRANSFORMERS_OFFLINE are "1" unless
// TALVERO_ALLOW_MODEL_DOWNLOAD is exactly "1". Computed afresh at each call.
EnvList sidecar_environment(std::string_view engine, const std::filesystem::path& model_home);

}  // namespace talvero::engine
