/*
 * Folds a stream of JSON events into one RunEvents: progress payloads pile up, stages are kept
 * once each, and the first done or error event closes it.
 */
#include "install_events.h"

#include <algorithm>

namespace talvero::e2e {

RunEvents follow_run(testing::EventStream& events, std::chrono::milliseconds limit) {
  RunEvents run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole run, so this wait gets only what is left of it. When nothing
    // comes, `end` stays empty.
    auto data = events.next(left);
    if (!data) break;
    auto event = parse_json_strict(*data);
    if (!event.ok()) continue;
    const Json& name = (*event)["event"];
    if (name == "setup:progress") {
      run.progress.push_back((*event)["payload"]);
      std::string stage = (*event)["payload"]["stage"].get<std::string>();
      if (std::find(run.stages.begin(), run.stages.end(), stage) == run.stages.end()) {
        run.stages.push_back(stage);
      }
    } else if (name == "setup:done" || name == "setup:error") {
      run.end = *event;
      break;
    }
  }
  return run;
}

}  // namespace talvero::e2e
