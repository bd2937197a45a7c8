/*
 * Builds the argument lists and process descriptions for uv and for the runtime's Python; nothing
 * is started here. The builders for package installs extend one common prefix, and their results
 * are meant for uv_command, which adds the uv environment. The lists that begin with "-c" are for
 * python_command, which adds none. Every argument is an element of its own, so a path with a blank
 * stays whole without quotes.
 */
#include "talvero/bootwell/tools/tool_commands.h"

#include "talvero/bootwell/files/files.h"

namespace talvero::bootwell {

namespace {

// `--python` names the target environment outright, so uv does not go looking for one itself.
std::vector<std::string> pip_install(const std::filesystem::path& python) {
  return {"pip", "install", "--python", path_to_text(python)};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> uv_environment(const InstallLayout& layout) {
  // The first two keep uv's cache and its Python builds inside the layout. Copy mode puts real
  // files into the runtime instead of links into the cache.
  return {{"UV_CACHE_DIR", path_to_text(layout.uv_cache)},
          {"UV_PYTHON_INSTALL_DIR", path_to_text(layout.managed_python)},
          {"UV_LINK_MODE", "copy"},
          {"UV_SYSTEM_CERTS", "true"},
          {"PYTHONUTF8", "1"},
          {"PYTHONIOENCODING", "utf-8"}};
}

platform::Command uv_command(const InstallLayout& layout, std::vector<std::string> args) {
  return platform::Command{
      .program = layout.uv.string(), .args = std::move(args), .env_add = uv_environment(layout)};
}

platform::Command python_command(const std::filesystem::path& python,
                                 std::vector<std::string> args) {
  return platform::Command{.program = python.string(), .args = std::move(args)};
}

std::vector<std::string> create_runtime_args(const std::filesystem::path& runtime) {
  // `--managed-python` rules out a Python of the system, and `--clear` replaces an environment
  // left by an earlier run.
  return {"venv", "--managed-python", "--clear", "--python", "3.11", path_to_text(runtime)};
}

std::vector<std::string> install_local_wheels_args(
    const std::filesystem::path& python, std::string_view index,
    const std::vector<std::filesystem::path>& wheels) {
  std::vector<std::string> args = pip_install(python);
  // The wheels are given as files, but their dependencies still have to be found, and this index
  // is where uv looks for them.
  args.insert(args.end(), {"--index-url", std::string(index)});
  for (const auto& wheel : wheels) args.push_back(path_to_text(wheel));
  return args;
}

std::vector<std::string> install_torch_args(const std::filesystem::path& python,
                                            std::string_view index) {
  std::vector<std::string> args = pip_install(python);
  args.insert(args.end(), {"--index-url", std::string(index), std::string(kTorchPin),
                           std::string(kTorchaudioPin)});
  return args;
}

std::vector<std::string> install_packages_args(const std::filesystem::path& python,
                                               const std::vector<std::string>& pins) {
  std::vector<std::string> args = pip_install(python);
  // No index is named here, so uv uses its default one and not the torch index.
  args.push_back("--upgrade");
  args.insert(args.end(), pins.begin(), pins.end());
  return args;
}

std::vector<std::string> repair_torch_args(const std::filesystem::path& python,
                                           std::string_view index) {
  std::vector<std::string> args = pip_install(python);
  // Without `--reinstall` uv would find the pinned versions already installed and leave the
  // damaged files as they are.
  args.insert(args.end(), {"--index-url", std::string(index), "--reinstall", std::string(kTorchPin),
                           std::string(kTorchaudioPin)});
  return args;
}

std::vector<std::string> start_check_args() { return {"-c", "import sys; print(sys.executable)"}; }

std::vector<std::string> verify_audio_stack_args() {
  // A SystemExit raised with a text prints it to stderr and ends Python with code 1, as a failed
  // import does, so the exit code covers both cases.
  return {"-c", std::string(kVerifyAudioStackScript)};
}

std::vector<std::string> prefetch_args(std::string script, std::vector<std::string> values) {
  // Python takes what follows the script as its arguments: sys.argv[0] is "-c" and the first value
  // is sys.argv[1].
  std::vector<std::string> args = {"-c", std::move(script)};
  args.insert(args.end(), std::make_move_iterator(values.begin()),
              std::make_move_iterator(values.end()));
  return args;
}

}  // namespace talvero::bootwell
