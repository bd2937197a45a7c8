/*
 * Works out what is needed to start the sidecar: its script, its Python interpreter, the folder
 * for its models and its environment variables. The script search without arguments derives the
 * program and development folders, then hands them to the overload that tries the candidates in
 * order. The functions keep no state, but several read the process environment or the file system
 * at each call, so results can change between calls.
 */
#include "talvero/engine/sidecar/sidecar_launch.h"

#include <stdlib.h>

#include <system_error>

#include "build_tree.h"
#include "talvero/common/text.h"
#include "talvero/platform/os_names.h"
#include "talvero/platform/process.h"
#include "talvero/store/paths.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;

// Does not follow links, so a dangling link or a folder counts too. A lookup that fails with an
// error counts as nothing there.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Unlike something_at, this follows links: a link to a regular file passes, a folder or dangling
// link does not.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

std::string env_or_empty(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Result<fs::path, SidecarError> find_sidecar_script(const std::optional<fs::path>& program_dir,
                                                   const fs::path& development_dir) {
  const fs::path script(kSidecarScriptName);
  std::vector<fs::path> candidates;
  if (program_dir) {
    candidates.push_back(*program_dir / "python" / script);
    candidates.push_back(*program_dir / "resources" / "python" / script);
  }
  // An empty folder must be skipped, or the candidate would be a relative path looked up in the
  // working directory.
  if (!development_dir.empty()) candidates.push_back(development_dir / "python" / script);
  for (const fs::path& candidate : candidates) {
    if (something_at(candidate)) return candidate;
  }
  // The error names only the preferred place, or the bare script name when there was no folder to
  // search.
  const fs::path& first = candidates.empty() ? script : candidates.front();
  return err(SidecarError::script_not_found(text::utf8_lossy(first.string())));
}

Result<fs::path, SidecarError> find_sidecar_script() {
  std::optional<fs::path> program_dir;
  // If the executable's path can't be had, program_dir stays unset and the search goes on without
  // it.
  if (auto exe = platform::current_exe_path(); exe.ok() && exe->has_parent_path()) {
    program_dir = exe->parent_path();
  }
  const bool development = runs_from_build_tree(program_dir, TALVERO_BUILD_TREE);
  return find_sidecar_script(program_dir,
                             development ? fs::path(TALVERO_DEVELOPMENT_DIR) : fs::path());
}

// The fallback is returned without checking that it exists, so a missing interpreter shows up only
// when the path is used.
fs::path package_python(const fs::path& runtime_dir) {
  fs::path venv = runtime_dir / fs::path(platform::os_names::kVenvPython);
  return is_file(venv) ? venv : runtime_dir / fs::path(platform::os_names::kBarePython);
}

fs::path sidecar_model_home() {
  std::string home = env_or_empty("TALVERO_MODEL_HOME");
  return home.empty() ? store::model_cache_dir() : fs::path(home);
}

EnvList sidecar_environment(std::string_view engine, const fs::path& model_home) {
  const std::string home = model_home.string();
  const std::string onnx = (model_home / "onnx" / "parakeet-tdt-0.6b-v3").string();
  EnvList env = {
      {"PYTHONIOENCODING", "utf-8"},
      {"PYTHONUTF8", "1"},
      {"TALVERO_TRANSCRIBE_ENGINE", std::string(engine)},
      {"TALVERO_MODEL_HOME", home},
      {"TALVERO_PARAKEET_CACHE", onnx},
      {"TALVERO_PARAKEET_ONNX_DIR", onnx},
      {"TALVERO_PARAKEET_TRANSFORMERS", store::parakeet_transformers_dir().string()},
      {"TALVERO_PROFILE", store::profile_path().string()},
      {"HF_HOME", home},
      {"HF_HUB_CACHE", home},
      {"HF_HUB_DISABLE_TELEMETRY", "1"},
  };
  // Only the exact value "1" leaves out the offline switches; unset, empty or "1 " keeps both.
  if (env_or_empty("TALVERO_ALLOW_MODEL_DOWNLOAD") != "1") {
    env.emplace_back("HF_HUB_OFFLINE", "1");
    env.emplace_back("TRANSFORMERS_OFFLINE", "1");
  }
  return env;
}

}  // namespace talvero::engine
