// SidecarError: why a request to the recognizer sidecar has no answer, with the text form that
// callers log or wrap into their own errors.
#pragma once

#include <chrono>
#include <string>

namespace talvero::engine {

struct SidecarError {
  enum class Kind {
    kScriptNotFound,   // "sidecar script not found at {}" (the path)
    kSpawn,            // "spawn failed: {}"
    kNoPipes,          // "sidecar stdin/stdout unavailable"
    kIo,               // "io: {}"
    kReported,         // "sidecar reported error: {}"
    kInvalidResponse,  // "invalid response: {}"
    kTimeout,          // "sidecar response timed out after {}" (the time-out, e.g. 90s)
  };
  Kind kind = Kind::kIo;
  std::string detail;                  // the path or text of every kind but the last two
  std::chrono::nanoseconds timeout{};  // kTimeout only

  static SidecarError script_not_found(std::string path) {
    return {Kind::kScriptNotFound, std::move(path), {}};
  }
  static SidecarError spawn(std::string text) { return {Kind::kSpawn, std::move(text), {}}; }
  static SidecarError no_pipes() { return {Kind::kNoPipes, {}, {}}; }
  static SidecarError io(std::string text) { return {Kind::kIo, std::move(text), {}}; }
  static SidecarError reported(std::string text) { return {Kind::kReported, std::move(text), {}}; }
  static SidecarError invalid_response(std::string text) {
    return {Kind::kInvalidResponse, std::move(text), {}};
  }
  static SidecarError timed_out(std::chrono::nanoseconds timeout) {
    return {Kind::kTimeout, {}, timeout};
  }

  std::string text() const;
  friend bool operator==(const SidecarError&, const SidecarError&) = default;
};

}  // namespace talvero::engine
