/*
 * Builds the folder tree of a test user under one base path and reads back what talvero logs
 * there. The constructor makes the folders, env() returns the variables that lead talvero to them,
 * and the other writing methods add files that it looks for. The object holds nothing but the base
 * path, so each call works directly on the disk. Call the constructor and the writers before the
 * program starts with env(), and the two readers once it has written its logs.
 */
#include "test_user_folders.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>

#include "talvero/common/testing.h"
#include "x_session.h"

namespace talvero::e2e {

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(TALVERO_SOURCE_TREE) / "tests/fixtures";
constexpr std::uintmax_t kLargeModelFile = 16u * 1024 * 1024;  // what the install check wants

std::string interpreter_script(Recognizer recognizer) {
  // Both scripts end in exec, so python takes over the shell's process id and receives the signals
  // sent to the process that was started.
  if (recognizer == Recognizer::kAnswersAtOnce) {
    // Whatever script it is asked to run, the sidecar is the scripted fake.
    return fmt::format("#!/bin/sh\nexec /usr/bin/python3 -u '{}'\n",
                       (kFixtures / "fake_sidecar.py").string());
  }
  // "$@" hands on the script and arguments that talvero asks for; PYTHONPATH puts the fixture
  // modules ahead of installed packages of the same name.
  return fmt::format("#!/bin/sh\nPYTHONPATH='{}' exec /usr/bin/python3 \"$@\"\n",
                     (kFixtures / "recognizer").string());
}

void write_executable(const fs::path& path, const std::string& content) {
  testutil::write_file(path, content);
  ::chmod(path.c_str(), 0755);
}

// A file of the size the install check counts as a model, without the bytes.
void make_large(const fs::path& path) {
  { std::ofstream(path, std::ios::app); }
  // resize_file needs an existing file, hence the append-mode open above, which creates one
  // without cutting its content.
  fs::resize_file(path, kLargeModelFile);
}

}  // namespace

TestUserFolders::TestUserFolders(fs::path base) : base_(std::move(base)) {
  fs::create_directories(base_ / "xdg");
  ::chmod((base_ / "xdg").c_str(), 0700);
  // Keeps PulseAudio clients that run with this HOME from starting a sound server of their own.
  testutil::write_file(base_ / "home/.config/pulse/client.conf", "autospawn = no\n");
  fs::create_directories(data_root());
}

std::vector<std::string> TestUserFolders::env() const {
  return {"TALVERO_DATA_ROOT=" + data_root().string(),
          "LOCALAPPDATA=" + local_appdata().string(),
          "XDG_CONFIG_HOME=" + (base_ / "config").string(),
          "TALVERO_LEGACY_QVR_ROOT=" + (base_ / "legacy").string(),
          "XDG_RUNTIME_DIR=" + (base_ / "xdg").string(),
          "HOME=" + (base_ / "home").string()};
}

void TestUserFolders::install_package(std::string_view profile, Recognizer recognizer) const {
  const fs::path runtime = local_root() / "packages" / std::string(profile) / "runtime";
  write_executable(runtime / "bin/python", interpreter_script(recognizer));
  testutil::write_file(runtime / "pyvenv.cfg", "home = /usr/bin\n");

  const fs::path models = local_root() / "models/hf_cache";
  fernhand_e2e::run_to_end(
      {"/usr/bin/python3", (kFixtures / "model_cache.py").string(), models.string()}, {});
  const fs::path whisper = models / "models--openai--whisper-large-v3-turbo";
  // Follows the Hugging Face cache layout: refs/main names the snapshot folder, here "fixture",
  // that holds the model's files.
  testutil::write_file(whisper / "refs/main", "fixture\n");
  testutil::write_file(whisper / "snapshots/fixture/tokenizer.json", "{}\n");
  make_large(whisper / "snapshots/fixture/model.safetensors");
  make_large(models / "onnx/parakeet-tdt-0.6b-v3/encoder-model.onnx.data");

  // A later call for another profile replaces this file, so the package installed last is the
  // active one.
  testutil::write_file(data_root() / "config/active-package.json",
                       Json{{"active", std::string(profile)}}.dump(2) + "\n");
}

void TestUserFolders::write_settings(const Json& settings) const {
  testutil::write_file(data_root() / "config/settings.json", settings.dump(2) + "\n");
}

void TestUserFolders::add_learned_correction(const std::string& original,
                                             const std::string& corrected,
                                             const std::string& vocabulary_word) const {
  Json line{{"corrected", corrected}, {"original", original}, {"ts", "2025-03-04T05:06:07Z"}};
  fs::create_directories(data_root() / "logs");
  // An ofstream makes no folders, so logs has to exist first. Corrections add up over several
  // calls, while the profile below is rewritten and keeps only the last vocabulary word.
  std::ofstream(data_root() / "logs/corrections.jsonl", std::ios::app) << line.dump() << "\n";
  Json profile{{"version", 1},
               {"user", nullptr},
               {"language_bias", nullptr},
               {"vocabulary", Json::array({vocabulary_word})}};
  testutil::write_file(data_root() / "config/profile.json", profile.dump(2) + "\n");
}

std::string TestUserFolders::session_log() const {
  std::string log;
  std::error_code ec;
  // With the error code a missing logs folder gives an empty result instead of an exception. The
  // order of several session files is unspecified.
  for (const auto& entry : fs::directory_iterator(data_root() / "logs", ec)) {
    if (entry.path().filename().string().rfind("talvero-", 0) == 0) {
      log += testutil::read_file(entry.path());
    }
  }
  return log;
}

std::string TestUserFolders::transcripts() const {
  return testutil::read_file(data_root() / "logs/transcripts.jsonl");
}

}  // namespace talvero::e2e
