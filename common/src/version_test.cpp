/*
 * Covers the strict form check and the lenient ordering, which disagree on purpose: text that the
 * first refuses still gets an order from the second.
 */
#include "talvero/common/version.h"

#include <gtest/gtest.h>

#include <string>

namespace talvero {
namespace {

TEST(Version, DottedNumberForm) {
  for (const char* good : {"0", "0.1.93", "10.200.3000.4"}) {
    EXPECT_TRUE(is_dotted_number(good)) << good;
  }
  // Besides misplaced dots, these hold suffixes, paths and blanks, which must not pass as a
  // version.
  for (const char* bad : {"", ".", "0.", ".1", "0..1", "0.2.0-beta", "../../x", "1 .2", "v1"}) {
    EXPECT_FALSE(is_dotted_number(bad)) << bad;
  }
}

TEST(Version, OrderAgainstTheRunningVersion) {
  struct Case {
    std::string candidate;
    int order;  // against 0.1.93
  };
  // 0.1.100 would sort below 0.1.93 as text, and the shorter 0.2 wins by its second part.
  const Case cases[] = {
      {"0.1.94", 1},
      {"0.1.100", 1},
      {"0.2", 1},
      {"0.1.93.1", 1},
      {"1", 1},
      {"0.1.93", 0},
      {"0.1.92", -1},
      {"0.1", -1},
      {"0.0.999", -1},
      // Unreadable parts are left out: "0.x.1.93" reads as 0.1.93.
      {"0.x.1.93", 0},
      // A part beyond u64 is unreadable and left out.
      {"0.1.93.99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.candidate, "0.1.93"), c.order) << c.candidate;
    // Swapping the arguments must flip the sign, and equal versions stay at 0.
    EXPECT_EQ(compare_versions("0.1.93", c.candidate), -c.order) << c.candidate;
  }
  EXPECT_TRUE(is_newer_version("0.1.93.1", "0.1.93"));
  EXPECT_FALSE(is_newer_version("0.1.93", "0.1.93"));
}

}  // namespace
}  // namespace talvero
