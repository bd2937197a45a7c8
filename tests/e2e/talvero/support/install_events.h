// What a client listening to the main window sees of one installation run: the stages in the
// order of their first "setup:progress", every progress payload, and the event that ended it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/json.h"
#include "testing/loopback_http.h"

namespace talvero::e2e {

struct RunEvents {
  std::vector<std::string> stages;
  std::vector<Json> progress;  // the payloads
  std::optional<Json> end;     // "setup:done" or "setup:error", {"event", "payload"}
};

// Reads `events` until "setup:done" or "setup:error", or until `limit` has passed.
RunEvents follow_run(testing::EventStream& events, std::chrono::milliseconds limit);

}  // namespace talvero::e2e
