// AudioError: why the recorder or the microphone test could not start, or a WAV file could not
// be written. Its text form is what callers log and what the front end receives.
#pragma once

#include <string>
#include <string_view>

namespace talvero::engine {

struct AudioError {
  enum class Kind {
    kNoDefaultInput,     // "no default input device"
    kNoSupportedConfig,  // "no supported input config: {}"
    kBackend,            // "<backend>: {}", the audio library's text
    kWav,                // "wav: {}"
  };
  Kind kind = Kind::kBackend;
  std::string detail;

  static AudioError no_default_input() { return {Kind::kNoDefaultInput, {}}; }
  static AudioError no_supported_config(std::string text) {
    return {Kind::kNoSupportedConfig, std::move(text)};
  }
  static AudioError backend(std::string_view backend_name, std::string_view text) {
    return {Kind::kBackend, std::string(backend_name) + ": " + std::string(text)};
  }
  static AudioError wav(std::string text) { return {Kind::kWav, std::move(text)}; }

  std::string text() const {
    switch (kind) {
      case Kind::kNoDefaultInput:
        return "no default input device";
      case Kind::kNoSupportedConfig:
        return "no supported input config: " + detail;
      case Kind::kBackend:
        return detail;
      case Kind::kWav:
        return "wav: " + detail;
    }
    return detail;
  }
  friend bool operator==(const AudioError&, const AudioError&) = default;
};

}  // namespace talvero::engine
