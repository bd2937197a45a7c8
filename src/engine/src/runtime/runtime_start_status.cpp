/*
 * Holds the outcome of the engine start for readers on other threads: pending, failed with a
 * message, or ready. The writers replace the whole status under the mutex, so a new outcome leaves
 * nothing of the old one, and readers get a copy.
 */
#include "talvero/engine/runtime/runtime_start_status.h"

namespace talvero::engine {

Json runtime_start_status_json(const RuntimeStartStatus& status) {
  return Json{{"ready", status.ready},
              {"error", status.error ? Json(*status.error) : Json(nullptr)}};
}

void RuntimeStartStatusSlot::clear() {
  std::lock_guard lock(mu_);
  status_ = RuntimeStartStatus{};
}

void RuntimeStartStatusSlot::set_error(std::string_view message) {
  std::lock_guard lock(mu_);
  status_ = RuntimeStartStatus{false, std::string(message)};
}

void RuntimeStartStatusSlot::set_ready() {
  std::lock_guard lock(mu_);
  status_ = RuntimeStartStatus{true, std::nullopt};
}

RuntimeStartStatus RuntimeStartStatusSlot::read() const {
  std::lock_guard lock(mu_);
  return status_;
}

RuntimeStartStatusSlot& runtime_start_status() {
  // Built once on first use, which the language makes thread-safe, and shared by the free
  // functions below.
  static RuntimeStartStatusSlot status;
  return status;
}

void clear_runtime_start_status() { runtime_start_status().clear(); }

void set_runtime_start_error(std::string_view message) {
  runtime_start_status().set_error(message);
}

RuntimeStartStatus read_runtime_start_status() { return runtime_start_status().read(); }

}  // namespace talvero::engine
