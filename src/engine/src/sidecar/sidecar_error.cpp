/*
 * Turns a SidecarError into one line of text, chosen by its kind; most kinds add detail, the
 * missing-pipes message is fixed and the timeout one formats the time limit instead.
 */
#include "talvero/engine/sidecar/sidecar_error.h"

#include "talvero/engine/duration_text.h"

namespace talvero::engine {

std::string SidecarError::text() const {
  switch (kind) {
    case Kind::kScriptNotFound:
      return "sidecar script not found at " + detail;
    case Kind::kSpawn:
      return "spawn failed: " + detail;
    case Kind::kNoPipes:
      return "sidecar stdin/stdout unavailable";
    case Kind::kIo:
      return "io: " + detail;
    case Kind::kReported:
      return "sidecar reported error: " + detail;
    case Kind::kInvalidResponse:
      return "invalid response: " + detail;
    case Kind::kTimeout:
      return "sidecar response timed out after " + format_duration(timeout);
  }
  // Reached only when kind holds none of the values handled above.
  return detail;
}

}  // namespace talvero::engine
