// The model-ready watch, body of "talvero-model-ready": pings the sidecar until it reports its
// model loaded, telling the windows meanwhile through "runtime:loading", and then opens the
// engine for dictation (MODEL_READY, the context's flag, the start status ready,
// "runtime:ready"). Any answer resets the count of failed pings; 30 failures in a row end the
// watch with the start error "Die Spracherkennung startet nicht. Bitte richte Talvero noch
// einmal ein.". Also the recorder's level callback, "runtime:peak".
//
// The watch opens the engine only once the start that began it has gone through: it waits for
// the start's decision (`ModelReadyWatch`), and a start that fails after the watch began lets
// it go, so a failed start is never shown ready and its sidecar is not kept alive by the watch.
// A ready model without the window "overlay" ends the watch with the same start error, since
// the windows are made once at the program's start and a missing one never appears.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "talvero/engine/runtime/runtime_host.h"
#include "talvero/engine/runtime/runtime_start_status.h"
#include "talvero/engine/sidecar/sidecar_requests.h"
#include "talvero/engine/ui_events.h"

namespace talvero::engine {

inline constexpr std::string_view kModelNotStarting =
    "Die Spracherkennung startet nicht. Bitte richte Talvero noch einmal ein.";
inline constexpr int kMaxFailedPings = 30;

// What the watch shares with the engine start that began it.
class ModelReadyWatch {
 public:
  explicit ModelReadyWatch(std::shared_ptr<SidecarRequests> sidecar);

  // The start went through: the watch may open the engine.
  void commit();
  // The start failed: the watch opens nothing, ends at its next step and lets the sidecar go.
  void abort();
  bool aborted() const;
  // The sidecar to ping; null once aborted.
  std::shared_ptr<SidecarRequests> sidecar() const;
  // Blocks until the start has decided; true when it went through.
  bool wait_for_start() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable decided_;
  std::shared_ptr<SidecarRequests> sidecar_;
  bool committed_ = false;
  bool aborted_ = false;
};

// The watch. Sleeps on the host's clock: 500 ms after an answer that is not ready, 1 s after a
// failed ping.
void wait_for_model_ready(RuntimeHost& host, ModelReadyWatch& watch, std::atomic<bool>& model_ready,
                          RuntimeStartStatusSlot& status);

// "" under 60 s, then "Das dauert manchmal ein bis zwei Minuten.", from 180 s on "Das dauert
// heute ungewöhnlich lange. Falls es nicht weitergeht, hilft ein Neustart von Talvero.".
std::string_view loading_message(std::uint64_t elapsed_s);

// "runtime:loading" {"message", "elapsed_s"}.
void emit_runtime_loading(UiEvents& events, std::uint64_t elapsed_s);

// "runtime:peak" {"peak", "rms"}, each written as the single-precision number it is.
void emit_runtime_peak(UiEvents& events, float peak, float rms);

}  // namespace talvero::engine
