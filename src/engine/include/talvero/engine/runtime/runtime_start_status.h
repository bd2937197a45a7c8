// RuntimeStartStatus: whether the last engine start has become usable (the model answered
// ready) or failed, one per process behind its own mutex. The engine's callers clear it before
// each start and record their own error text when the start fails; the model-ready watch sets
// it ready or records that the sidecar stayed silent. The front end polls it through the
// command runtime_start_status, the install thread reads it directly.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "talvero/common/json.h"

namespace talvero::engine {

struct RuntimeStartStatus {
  bool ready = false;
  std::optional<std::string> error;

  friend bool operator==(const RuntimeStartStatus&, const RuntimeStartStatus&) = default;
};

// {"ready": bool, "error": text or null}.
Json runtime_start_status_json(const RuntimeStartStatus& status);

class RuntimeStartStatusSlot {
 public:
  // Not ready, no error.
  void clear();
  // Not ready, with the error.
  void set_error(std::string_view message);
  // Ready, without an error.
  void set_ready();
  RuntimeStartStatus read() const;

 private:
  mutable std::mutex mu_;
  RuntimeStartStatus status_;
};

// The program's status.
RuntimeStartStatusSlot& runtime_start_status();

void clear_runtime_start_status();
void set_runtime_start_error(std::string_view message);
RuntimeStartStatus read_runtime_start_status();

}  // namespace talvero::engine
