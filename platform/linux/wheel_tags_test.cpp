/*
 * Checks the decision for given glibc versions, where the results are the same on each machine,
 * and then asks about the running system itself.
 */
#include "talvero/platform/wheel_tags.h"

#include <gtest/gtest.h>

namespace talvero::platform {
namespace {

TEST(WheelTags, ManylinuxTagsRunUpToTheLibraryVersion) {
  struct Case {
    const char* tag;
    bool runs;
  } cases[] = {
      {"linux_x86_64", true},
      {"manylinux1_x86_64", true},
      {"manylinux2010_x86_64", true},
      {"manylinux2014_x86_64", true},
      {"manylinux_2_28_x86_64", true},
      {"manylinux_2_36_x86_64", true},
      {"manylinux_2_37_x86_64", false},
      {"manylinux_3_0_x86_64", false},
      {"manylinux_2_28_aarch64", false},
      {"win_amd64", false},
      {"musllinux_1_1_x86_64", false},
      {"manylinux_2_x86_64", false},
      {"manylinux_x_28_x86_64", false},
      {"any", false},
  };
  // With 2.36 as the version, the tags for 2_36 and 2_37 lie on either side of the limit.
  for (const Case& c : cases) {
    EXPECT_EQ(glibc_runs_wheel_platform(c.tag, 2, 36), c.runs) << c.tag;
  }
  // One minor version below the 2.17 that this tag needs.
  EXPECT_FALSE(glibc_runs_wheel_platform("manylinux2014_x86_64", 2, 16));
}

TEST(WheelTags, ThisSystemRunsItsOwnLinuxTag) {
  EXPECT_TRUE(runs_wheel_platform("linux_x86_64"));
  // Holds only where the tests run on glibc 2.17 or newer.
  EXPECT_TRUE(runs_wheel_platform("manylinux2014_x86_64"));
  EXPECT_FALSE(runs_wheel_platform("win_amd64"));
}

}  // namespace
}  // namespace talvero::platform
