/*
 * Checks which program folders count as part of a build tree, including a missing program folder
 * and an empty build path.
 */
#include "build_tree.h"

#include <gtest/gtest.h>

namespace talvero::engine {
namespace {

TEST(RunsFromBuildTreeTest, OnlyAProgramFolderAtOrBelowTheBuildFolder) {
  struct Case {
    std::optional<std::filesystem::path> program_dir;
    std::filesystem::path build_dir;
    bool expected;
  };
  // The paths need not exist, since weakly_canonical accepts missing parts. The comparison goes by
  // whole components, so debug2 does not match debug, while ".." and a trailing slash make no
  // difference.
  const Case cases[] = {
      {"/work/t/build/debug/bin", "/work/t/build/debug", true},
      {"/work/t/build/debug", "/work/t/build/debug", true},
      {"/work/t/build/debug/../debug/bin", "/work/t/build/debug/", true},
      {"/work/t/build/debug2/bin", "/work/t/build/debug", false},  // a name that only starts alike
      {"/opt/talvero/lib/talvero", "/work/t/build/debug", false},
      {"/work/t/build", "/work/t/build/debug", false},
      {std::nullopt, "/work/t/build/debug", false},
      {"/work/t/build/debug/bin", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runs_from_build_tree(c.program_dir, c.build_dir), c.expected)
        << (c.program_dir ? c.program_dir->string() : "no program folder") << " in " << c.build_dir;
  }
}

}  // namespace
}  // namespace talvero::engine
