// CommandResult: what a front-end command handler answers. Both sides are JSON: the value of a
// success, or the error value the front end gets (a text, or a DataFileError's object).
#pragma once

#include "talvero/common/json.h"
#include "talvero/common/result.h"

namespace talvero::store {

using CommandResult = Result<Json, Json>;

}  // namespace talvero::store
