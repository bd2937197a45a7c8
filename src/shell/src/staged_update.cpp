/*
 * Reads a version from an installer's file name: the stem's part after its last dash, or the whole
 * stem without one, accepted only as digit runs joined by single dots.
 */
#include "talvero/shell/staged_update.h"

#include <string_view>

namespace talvero::shell {

namespace {

bool is_dotted_number(std::string_view text) {
  if (text.empty()) return false;
  bool run_empty = true;
  for (char c : text) {
    if (c == '.') {
      if (run_empty) return false;
      run_empty = true;
    } else if (c >= '0' && c <= '9') {
      run_empty = false;
    } else {
      return false;
    }
  }
  return !run_empty;
}

}  // namespace

std::optional<std::string> staged_installer_version(const std::filesystem::path& path) {
  // Only the last extension goes: "app-1.2.3.deb" gives "1.2.3", but "app-1.2.tar.gz" leaves
  // "1.2.tar" and is refused.
  std::string stem = path.filename().stem().string();
  std::string_view version = stem;
  if (auto dash = version.rfind('-'); dash != std::string_view::npos) {
    version.remove_prefix(dash + 1);
  }
  if (!is_dotted_number(version)) return std::nullopt;
  return std::string(version);
}

}  // namespace talvero::shell
