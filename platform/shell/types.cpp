/*
 * Checks which window may use a command and which names an event may have.
 */
#include "talvero/platform/shell/types.h"

namespace talvero::platform::shell {

// A command without an entry is refused for every window.
bool PermissionTable::allows(std::string_view window, std::string_view command) const {
  auto it = windows_by_command.find(command);
  return it != windows_by_command.end() && it->second.count(std::string(window)) > 0;
}

// Accepts ASCII letters, digits and - / : _ only, so "runtime:state" passes and "a.b" does not.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace talvero::platform::shell
