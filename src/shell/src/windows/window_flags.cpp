/*
 * Gives the process one shared WindowFlags, created on first use.
 */
#include "talvero/shell/window_flags.h"

namespace talvero::shell {

WindowFlags& window_flags() {
  static WindowFlags flags;
  return flags;
}

}  // namespace talvero::shell
