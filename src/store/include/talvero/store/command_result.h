// CommandResult: what a front-end command handler answers. Both sides are JSON: the value of a
// success, or the error value the front end gets (a text, or a DataFileError's object).
// TextCommandResult: the same with the success already written as compact JSON text, for an
// answer too large to build as a Json tree first.
#pragma once

#include <string>

#include "talvero/common/json.h"
#include "talvero/common/result.h"

namespace talvero::store {

using CommandResult = Result<Json, Json>;

// One JSON value as the store's own writers write it (valid UTF-8, never outside text).
// `identity`, when not empty, names what the text was made from: every text of one command with
// the same identity is the same, so the shell may send again what it wrote for an earlier one.
struct JsonText {
  std::string text;
  std::string identity = {};
};

using TextCommandResult = Result<JsonText, Json>;

}  // namespace talvero::store
