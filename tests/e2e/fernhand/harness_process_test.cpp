// The test harness's child process: its two pipes.
#include <gtest/gtest.h>

#include <string>

#include "x_session.h"

namespace talvero::fernhand_e2e {
namespace {

// A child that writes more to stderr than a pipe holds before its first stdout line must not
// stall on the unread pipe.
TEST(HarnessProcess, ReadsALineAfterMuchOnStderrAndKeepsThatStderr) {
  Process child(
      {"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2; echo ready; echo tail >&2"},
      {});
  EXPECT_EQ(child.read_line(milliseconds(10000)), "ready");
  std::string out, err;
  ASSERT_TRUE(child.read_to_eof(&out, &err, milliseconds(10000)));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.size(), 1000000u + 5);
  EXPECT_EQ(err.substr(err.size() - 7), "eetail\n");
}

}  // namespace
}  // namespace talvero::fernhand_e2e
