// The engine's host on the running application: events and windows through the application
// handle, the X display's desktop, the overlay rule with the engine's own flags, the program's
// devices (X key state, PortAudio microphone and cues), the system clock, named threads and
// the sidecar on the system's process spawner.
#pragma once

#include <memory>

#include "talvero/engine/runtime/runtime_host.h"
#include "talvero/platform/shell/app.h"

namespace talvero::shell {

std::shared_ptr<engine::RuntimeHost> make_shell_runtime_host(const platform::shell::App& app);

}  // namespace talvero::shell
