// Test support for streaming: synthetic recordings, a sidecar whose window answers the test
// scripts (it reads back the WAV file it is sent), and a private temporary folder that must be
// empty again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "learning/learning_test_env.h"
#include "talvero/common/testing.h"
#include "talvero/engine/sidecar/sidecar_requests.h"
#include "test_support.h"

namespace talvero::engine::testing {

namespace fs = std::filesystem;

// Speech stand-in: a constant envelope of `amplitude`.
inline void append_speech(std::vector<float>& samples, std::uint64_t count,
                          float amplitude = 0.5f) {
  for (std::uint64_t i = 0; i < count; ++i) samples.push_back(i % 2 == 0 ? amplitude : -amplitude);
}

inline void append_silence(std::vector<float>& samples, std::uint64_t count) {
  samples.insert(samples.end(), count, 0.0f);
}

// Continuous speech whose loudness tells which second it belongs to, so a scripted recognizer
// can "hear" the seconds a window covers (`seconds_heard`).
inline std::vector<float> counting_speech(std::uint64_t count) {
  std::vector<float> samples(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const float level = static_cast<float>(100 + i / 16'000) / 1000.0f;
    samples[i] = i % 2 == 0 ? level : -level;
  }
  return samples;
}

// "w{second}" for every second the window holds sound of, in order.
inline std::string seconds_heard(const std::vector<float>& heard) {
  std::string words;
  long previous = -1;
  for (float sample : heard) {
    const long second = std::lround(std::fabs(sample) * 1000.0f) - 100;
    if (second < 0 || second == previous) continue;
    if (!words.empty()) words += ' ';
    words += "w" + std::to_string(second);
    previous = second;
  }
  return words;
}

// "w{first} … w{last}".
inline std::string second_words(int first, int last) {
  std::string words;
  for (int s = first; s <= last; ++s) words += (words.empty() ? "w" : " w") + std::to_string(s);
  return words;
}

inline Response window_answer(std::string text) {
  Response response;
  response.ok = true;
  response.text = std::move(text);
  return response;
}

// The samples of a 16-bit mono WAV file as the recognizer would read them.
inline std::vector<float> read_wav_samples(const fs::path& path) {
  const std::string bytes = testutil::read_file(path);
  std::vector<float> samples;
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
    std::int16_t value;
    std::memcpy(&value, bytes.data() + at, 2);
    samples.push_back(static_cast<float>(value) / 32767.0f);
  }
  return samples;
}

class ScriptedSidecar : public SidecarRequests {
 public:
  struct WindowCall {
    fs::path wav_path;
    std::string language;
    std::vector<float> heard;
  };
  using Respond = std::function<Result<Response, SidecarError>(const WindowCall&)>;

  explicit ScriptedSidecar(Respond respond) : respond_(std::move(respond)) {}

  Result<Response, SidecarError> transcribe_window(const fs::path& wav_path,
                                                   std::string language) override {
    EXPECT_TRUE(fs::exists(wav_path)) << wav_path;
    EXPECT_TRUE(std::regex_match(wav_path.filename().string(),
                                 std::regex("talvero-fenster-[A-Za-z0-9]{6}\\.wav")))
        << wav_path;
    calls.push_back({wav_path, std::move(language), read_wav_samples(wav_path)});
    return respond_(calls.back());
  }
  Result<Response, SidecarError> ping() override { return unexpected("ping"); }
  Result<Response, SidecarError> transcribe(const fs::path&, std::string, SidecarProfile) override {
    return unexpected("transcribe");
  }
  Result<Response, SidecarError> finish_text(std::string, double, SidecarProfile) override {
    return unexpected("finish_text");
  }

  std::vector<WindowCall> calls;

 private:
  static Result<Response, SidecarError> unexpected(const char* request) {
    ADD_FAILURE() << "unexpected " << request << " request";
    return err(SidecarError::io("unexpected request"));
  }
  Respond respond_;
};

// A private TMPDIR and the session log; every window file must be gone at the end.
class StreamingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(temp_files_below(tmp_.path()), std::vector<std::string>{})
        << "a window file was left behind";
  }
  std::string log() const { return data_root_.log(); }

  DataRoot data_root_;
  testutil::TempDir tmp_;
  testutil::ScopedEnv tmpdir_env_{"TMPDIR", tmp_.path().string()};
};

}  // namespace talvero::engine::testing
