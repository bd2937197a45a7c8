// Whether the program runs from the build tree it was built in. Only then do the development
// fallbacks (the script in the source tree, fernhand in <build dir>/binaries) apply: an
// installed program never reaches into a source or build folder that may have changed or gone.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>

namespace talvero::engine {

inline bool runs_from_build_tree(const std::optional<std::filesystem::path>& program_dir,
                                 const std::filesystem::path& build_dir) {
  if (!program_dir || build_dir.empty()) return false;
  std::error_code ec;
  auto program = std::filesystem::weakly_canonical(*program_dir, ec);
  if (ec) return false;
  auto build = std::filesystem::weakly_canonical(build_dir, ec);
  if (ec) return false;
  // "/a/b/" names the folder "/a/b".
  if (program.has_parent_path() && program.filename().empty()) program = program.parent_path();
  if (build.has_parent_path() && build.filename().empty()) build = build.parent_path();
  auto [end, _] = std::mismatch(build.begin(), build.end(), program.begin(), program.end());
  return end == build.end();
}

}  // namespace talvero::engine
