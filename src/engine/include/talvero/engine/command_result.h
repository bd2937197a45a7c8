// What a command handler of the engine answers: a JSON result, or a JSON error value (a text
// or an error object) that the dispatcher hands to the front end as it is.
#pragma once

#include "talvero/store/command_result.h"

namespace talvero::engine {

using store::CommandResult;

}  // namespace talvero::engine
