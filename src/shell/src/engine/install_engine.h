// The engine as the install thread starts it: through the setup sequence's own steps, so an
// engine started after an installation is the same as one started with the program.
#pragma once

#include <memory>

#include "talvero/setup/install/install_run.h"
#include "talvero/shell/subsystem_steps.h"

namespace talvero::shell {

std::shared_ptr<setup::EngineStarter> make_install_engine_starter(App app, SubsystemSteps& steps);

}  // namespace talvero::shell
