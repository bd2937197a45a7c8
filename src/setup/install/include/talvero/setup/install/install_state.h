// InstallState: the one installation the process may run, managed for the whole run under the
// command argument name "state", and the command that reads it.
//
// The setup sequence manages an empty one; the install start fills it, the progress path keeps
// its last progress and the install run closes it. Its mutex is held only to copy or set fields.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "talvero/common/json.h"

namespace talvero::setup {

class InstallState {
 public:
  struct Fields {
    bool running = false;
    std::optional<std::string> profile;
    std::optional<Json> last_progress;  // the last progress update's object
    std::optional<std::string> error;
    bool done = false;
    std::optional<std::uint64_t> started_at_ms;  // Unix milliseconds
  };

  Fields snapshot() const;
  // Changes the fields under the state's mutex.
  void update(const std::function<void(Fields&)>& change);
  bool running() const;

 private:
  mutable std::mutex mu_;
  Fields fields_;
};

// The command package_install_status: {"running", "profile", "lastProgress", "error", "done",
// "startedAtMs"} in this order, from one copy of the fields. Never fails.
Json package_install_status(const InstallState& state);

}  // namespace talvero::setup
