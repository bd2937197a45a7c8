/*
 * Writes nothing while debug_enabled is unset; flushes each tag written.
 */
#include "paste_env.h"

namespace talvero::fernhand {

void PasteEnv::debug_step(std::string_view tag) const {
  if (debug_enabled && debug_enabled()) *err << tag << '\n' << std::flush;
}

}  // namespace talvero::fernhand
