// The folders of a test user of talvero, laid out before the program starts: an installed
// package of either profile (a runtime whose bin/python runs a test recognizer in place of the
// real one, and model files that pass the install check), the settings, and a correction log
// with a profile from which one learned replacement follows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/json.h"

namespace talvero::e2e {

// What the package's interpreter runs when talvero starts its sidecar.
enum class Recognizer {
  kToneCode,       // the real sidecar script, with the tone-code stand-ins for the model libraries
  kAnswersAtOnce,  // the scripted fake sidecar with its normal answers, whatever it is asked
};

class TestUserFolders {
 public:
  // `base` holds everything: roaming (the data root), local (LOCALAPPDATA), home, xdg, config.
  explicit TestUserFolders(std::filesystem::path base);

  std::filesystem::path data_root() const { return base_ / "roaming"; }
  std::filesystem::path local_appdata() const { return base_ / "local"; }
  std::filesystem::path local_root() const { return local_appdata() / "Talvero"; }
  // Variables that point talvero at these folders and no others.
  std::vector<std::string> env() const;

  // Installs `profile` ("cpu" or "nvidia-gpu") and makes it the active package.
  void install_package(std::string_view profile, Recognizer recognizer) const;
  // Writes config/settings.json.
  void write_settings(const Json& settings) const;
  // Logs one correction of `original` into `corrected` and puts `vocabulary_word` into the
  // profile's vocabulary.
  void add_learned_correction(const std::string& original, const std::string& corrected,
                              const std::string& vocabulary_word) const;

  std::string session_log() const;
  std::string transcripts() const;

 private:
  std::filesystem::path base_;
};

}  // namespace talvero::e2e
