// The front end's profile commands. The dispatcher reads profile_save's argument with
// `profile_from_json` and answers its own argument error when that fails.
#pragma once

#include "talvero/engine/learning/correction_state.h"
#include "talvero/engine/learning/profile.h"
#include "talvero/store/command_result.h"

namespace talvero::engine {

// Command profile_load: the profile object (`profile_json`), null without a profile file, or
// the DataFileError object. Takes no lock.
store::CommandResult profile_load();

// Command profile_save: saves the profile under the data-file lock, then rebuilds the learned
// rules (a failed rebuild is logged under "correction", not answered). Answers null, or the
// DataFileError object of a failed save, which leaves the rules as they were.
store::CommandResult profile_save(CorrectionState& state, const RawProfile& profile);

}  // namespace talvero::engine
