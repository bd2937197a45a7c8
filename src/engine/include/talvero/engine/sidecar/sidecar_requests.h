// The four requests the dictation threads send to the recognizer sidecar. SidecarClient is the
// program's one implementation; tests script the answers.
#pragma once

#include <filesystem>
#include <string>

#include "talvero/common/result.h"
#include "talvero/engine/sidecar/sidecar_error.h"
#include "talvero/engine/sidecar/sidecar_protocol.h"

namespace talvero::engine {

class SidecarRequests {
 public:
  virtual ~SidecarRequests() = default;
  // Each takes the client's next request id and runs one whole exchange: "ping" quiet and in
  // start-up mode with its 15 s time-out, the other three with their 90 s one.
  virtual Result<Response, SidecarError> ping() = 0;
  virtual Result<Response, SidecarError> transcribe(const std::filesystem::path& wav_path,
                                                    std::string language,
                                                    SidecarProfile profile) = 0;
  virtual Result<Response, SidecarError> finish_text(std::string text, double duration_s,
                                                     SidecarProfile profile) = 0;
  virtual Result<Response, SidecarError> transcribe_window(const std::filesystem::path& wav_path,
                                                           std::string language) = 0;
};

}  // namespace talvero::engine
