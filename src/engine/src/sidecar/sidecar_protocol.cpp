/*
 * Turns commands into single JSON lines for the sidecar and its answer lines back into a Response.
 * Each builder sets just the members its command uses, and serialize_request leaves out those
 * still unset. parse_response gives either a Response or an error text, and reports_ready and
 * reported_error then interpret a parsed Response. No state is shared between calls. The
 * serialized line carries no line feed of its own.
 */
#include "talvero/engine/sidecar/sidecar_protocol.h"

#include <fmt/format.h>

#include <utility>

#include "talvero/common/text.h"

namespace talvero::engine {
namespace {

// JSON text has to be valid UTF-8, but a path may hold other bytes. A byte such as 0xFF becomes
// U+FFFD in the request, while a valid name passes unchanged.
std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.string()); }

// Reads one optional member: absent and null give nothing; another JSON type is an error.
template <typename T>
Status<std::string> read_member(const Json& object, const char* key, const char* expected,
                                bool (Json::*is_type)() const noexcept, std::optional<T>& into) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Unit{};
  // Tested before the conversion, so a wrong type comes back as an error text that names the
  // member and both types.
  if (!((*it).*is_type)()) {
    return err(
        fmt::format("invalid type for `{}`: {}, expected {}", key, it->type_name(), expected));
  }
  into = it->template get<T>();
  return Unit{};
}

}  // namespace

SidecarRequest ping_request(std::string id) {
  SidecarRequest r;
  r.id = std::move(id);
  r.cmd = "ping";
  return r;
}

SidecarRequest transcribe_request(std::string id, const std::filesystem::path& wav_path,
                                  std::string language, SidecarProfile profile) {
  SidecarRequest r;
  r.id = std::move(id);
  r.cmd = "transcribe";
  r.wav_path = path_text(wav_path);
  r.language = std::move(language);
  r.profile = std::move(profile);
  return r;
}

SidecarRequest finish_text_request(std::string id, std::string text, double duration_s,
                                   SidecarProfile profile) {
  SidecarRequest r;
  r.id = std::move(id);
  r.cmd = "finish_text";
  r.profile = std::move(profile);
  r.text = std::move(text);
  r.duration_s = duration_s;
  return r;
}

SidecarRequest transcribe_window_request(std::string id, const std::filesystem::path& wav_path,
                                         std::string language) {
  SidecarRequest r;
  r.id = std::move(id);
  r.cmd = "transcribe_window";
  r.wav_path = path_text(wav_path);
  r.language = std::move(language);
  return r;
}

std::string serialize_request(const SidecarRequest& request) {
  Json line = Json::object();
  // The order of these assignments is the order of the members in the line, which the tests
  // compare byte for byte.
  line["id"] = request.id;
  line["cmd"] = request.cmd;
  if (request.wav_path) line["wav_path"] = *request.wav_path;
  if (request.language) line["language"] = *request.language;
  // Presence decides, not content: a default profile is still written, with an empty language_bias
  // and an empty vocabulary array.
  if (request.profile) {
    Json profile = Json::object();
    profile["language_bias"] = request.profile->language_bias;
    profile["vocabulary"] = request.profile->vocabulary;
    line["profile"] = std::move(profile);
  }
  if (request.text) line["text"] = *request.text;
  if (request.duration_s) line["duration_s"] = *request.duration_s;
  return to_compact_json(line);
}

Result<Response, std::string> parse_response(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed) return err(parsed.error().text());
  const Json& object = *parsed;
  if (!object.is_object()) {
    return err(fmt::format("invalid type: {}, expected a JSON object", object.type_name()));
  }
  Response r;
  std::optional<std::string> id;
  std::optional<bool> ok;
  // The list is built in full before the loop starts, so every member is read first and the first
  // failure in list order is the one returned. Members not named here are ignored.
  for (auto status : {
           read_member(object, "id", "a string", &Json::is_string, id),
           read_member(object, "ok", "a boolean", &Json::is_boolean, ok),
           read_member(object, "text", "a string", &Json::is_string, r.text),
           read_member(object, "error", "a string", &Json::is_string, r.error),
           read_member(object, "duration_s", "a number", &Json::is_number, r.duration_s),
           read_member(object, "language", "a string", &Json::is_string, r.language),
           read_member(object, "latency_ms", "a number", &Json::is_number, r.latency_ms),
           read_member(object, "skipped", "a string", &Json::is_string, r.skipped),
           read_member(object, "ready", "a boolean", &Json::is_boolean, r.ready),
       }) {
    if (!status) return err(std::move(status).error());
  }
  // read_member accepts an absent or null member, so this check is what makes `ok` mandatory and
  // the dereference of the optional below valid.
  if (auto it = object.find("ok"); it == object.end() || it->is_null()) {
    return err(std::string("missing field `ok`"));
  }
  // Copied as raw JSON without a type check; null leaves it unset like the other members.
  if (auto it = object.find("timings"); it != object.end() && !it->is_null()) r.timings = *it;
  r.id = id.value_or("");
  r.ok = *ok;
  return r;
}

// An unset `ready` compares unequal to true, so an answer without it is not ready.
bool reports_ready(const Response& response) { return response.ok && response.ready == true; }

// Looks at the error member alone and does not test `ok`; callers decide when an answer counts as
// failed.
SidecarError reported_error(const Response& response) {
  return SidecarError::reported(response.error.value_or("unknown"));
}

}  // namespace talvero::engine
