// How the engine reaches the windows: named events with a JSON payload, sent to every window.
// The shell implements it; tests record what was sent.
#pragma once

#include <string_view>

#include "talvero/common/json.h"

namespace talvero::engine {

class UiEvents {
 public:
  virtual ~UiEvents() = default;
  // Sends the event to every window; failures are the shell's and are ignored by callers.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace talvero::engine
