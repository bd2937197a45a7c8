// The recognizer sidecar's line protocol: one compact JSON request per line on its standard
// input, one JSON answer per request on its standard output, matched by the request's id.
//
// Commands: "ping" (is the model loaded), "transcribe" (a whole recording), "transcribe_window"
// (one stretch of a running recording) and "finish_text" (the final form of a text joined from
// windows). Each request builder below fills exactly the members its command carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/json.h"
#include "talvero/common/result.h"
#include "talvero/engine/sidecar/sidecar_error.h"

namespace talvero::engine {

// What a request tells the model about the user. The callers always send an empty
// `language_bias`; the sidecar reads the profile file itself for more.
struct SidecarProfile {
  std::string language_bias;
  std::vector<std::string> vocabulary;

  friend bool operator==(const SidecarProfile&, const SidecarProfile&) = default;
};

// One request; absent members are left out of the line.
struct SidecarRequest {
  std::string id;
  std::string cmd;
  std::optional<std::string> wav_path;
  std::optional<std::string> language;
  std::optional<SidecarProfile> profile;
  std::optional<std::string> text;
  std::optional<double> duration_s;
};

SidecarRequest ping_request(std::string id);
// The path is written as UTF-8, bytes that are not replaced.
SidecarRequest transcribe_request(std::string id, const std::filesystem::path& wav_path,
                                  std::string language, SidecarProfile profile);
SidecarRequest finish_text_request(std::string id, std::string text, double duration_s,
                                   SidecarProfile profile);
SidecarRequest transcribe_window_request(std::string id, const std::filesystem::path& wav_path,
                                         std::string language);

// The request as one compact JSON object, members in the order of the record, characters
// outside ASCII as UTF-8; no line feed.
std::string serialize_request(const SidecarRequest& request);

// One answer. Members that the line leaves out or sets to null are absent here.
struct Response {
  std::string id;  // "" when the line has none
  bool ok = false;
  std::optional<std::string> text;
  std::optional<std::string> error;
  std::optional<double> duration_s;
  std::optional<std::string> language;
  std::optional<double> latency_ms;
  std::optional<Json> timings;  // passed on as the sidecar sent it
  std::optional<std::string> skipped;
  std::optional<bool> ready;
};

// Reads one answer line. Unknown members are ignored; a member given twice, a value of the
// wrong type, a missing `ok`, anything after the object or a line that is no object fails with
// the reader's text.
Result<Response, std::string> parse_response(std::string_view line);

// The model counts as loaded only when `ok` and `ready` are both true.
bool reports_ready(const Response& response);

// The error of an answer whose `ok` is false: its `error`, or "unknown" when it has none.
SidecarError reported_error(const Response& response);

}  // namespace talvero::engine
