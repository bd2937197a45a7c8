// The runtime loop, body of "talvero-runtime": the one place where the dictation state changes
// in answer to the hotkeys. A press (model ready, no recording running) starts the recorder,
// on the "cpu" profile the streaming watcher, and plays the start cue; a release stops it,
// plays the stop cue and hands a recording of at least 0.25 s to the worker as a job; the
// correction hotkey drops a running recording. A press before the model is ready is refused and
// told as "runtime:state" "loading" with the loading text ("Talvero macht sich bereit." while
// that is empty), or "error" with the start's error once the model-ready watch gave up. Events are
// handled one at a time; the state mutex is never held across a call into the recorder, the
// watcher, a cue or an emit.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "talvero/common/channel.h"
#include "talvero/engine/hotkey/hotkey_event.h"
#include "talvero/engine/runtime/runtime_context.h"
#include "talvero/engine/streaming/streaming.h"

namespace talvero::engine {

class RuntimeLoop {
 public:
  explicit RuntimeLoop(std::shared_ptr<RuntimeContext> context);
  // A watcher still running is let go without waiting.
  ~RuntimeLoop();
  RuntimeLoop(const RuntimeLoop&) = delete;
  RuntimeLoop& operator=(const RuntimeLoop&) = delete;

  void handle(HotkeyEvent event);

 private:
  struct Watcher {
    std::shared_ptr<std::atomic<bool>> run;
    // Set when the watcher's body ends: its result, or nothing when it panicked.
    std::future<std::optional<StreamingResult>> result;
  };

  void on_press();
  void on_release();
  void on_correction();
  void tell_not_ready();
  void start_watcher(std::string language);
  // Clears the watcher's run flag and waits for its result when it is usable.
  std::optional<StreamingResult> finish_watcher();
  void let_watcher_go();

  std::shared_ptr<RuntimeContext> context_;
  std::optional<Watcher> watcher_;
};

// Receives hotkey events until every sender is gone (never, while the context lives) or, after
// an event arrives, `stop` is requested; the event that woke a stopped loop is not handled.
void runtime_event_loop(Receiver<HotkeyEvent> events, std::shared_ptr<RuntimeContext> context,
                        std::stop_token stop = {});

}  // namespace talvero::engine
