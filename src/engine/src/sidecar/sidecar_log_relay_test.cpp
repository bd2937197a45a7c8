// The relay of the sidecar's standard error: lines across reads, the cut of long lines and
// the bound on lines per window, on a fake clock.
#include "talvero/engine/sidecar/sidecar_log_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "talvero/store/session_log.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The sink appends to lines_ through this, so a relay must not outlive the fixture. Relays made in
// one test share that list and the clock.
class SidecarLogRelayTest : public ::testing::Test {
 protected:
  SidecarLogRelay relay(SidecarLogLimits limits = {}) {
    return SidecarLogRelay([this](std::string_view line) { lines_.emplace_back(line); }, clock_,
                           limits);
  }

  FakeClock clock_;
  std::vector<std::string> lines_;
};

TEST_F(SidecarLogRelayTest, LinesAreJoinedAcrossReadsAndALastOneWithoutLineFeedCounts) {
  auto r = relay();
  r.feed("[sidecar] sta");
  // One chunk ends a begun line, holds a blank one and a whole one, and starts another. The blank
  // line is relayed as an empty string.
  r.feed("rted\n\n[sidecar] a\n[side");
  r.feed("car] b");
  EXPECT_THAT(lines_, ElementsAre("[sidecar] started", "", "[sidecar] a"));
  r.finish();
  EXPECT_THAT(lines_, ElementsAre("[sidecar] started", "", "[sidecar] a", "[sidecar] b"));

  // Without input, finish must not relay an empty line.
  lines_.clear();
  auto quiet = relay();
  quiet.finish();
  EXPECT_TRUE(lines_.empty());
}

TEST_F(SidecarLogRelayTest, ALongLineIsCutAndSaysHowMuchOfItWent) {
  const std::size_t max = store::kMaxLogMessageBytes;
  auto r = relay();
  r.feed(std::string(max - 10, 'e'));
  // Ten bytes of the first chunk still fit, so 990 are cut there and 99,000 from the rest. The
  // last ten before the line feed bring it to 100,000.
  for (int i = 0; i < 100; ++i) r.feed(std::string(1000, 'e'));  // 100,000 bytes past the bound
  r.feed(std::string(10, 'e') + "\nnext\n");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], std::string(max, 'e') + " [... 100000 bytes cut]");
  EXPECT_EQ(lines_[1], "next");
}

TEST_F(SidecarLogRelayTest, LinesBeyondTheWindowsBoundAreCountedAndSaidOnce) {
  auto r = relay({.lines_per_window = 3, .window = 1000ms});
  r.feed("1\n2\n3\n4\n5\n");
  EXPECT_THAT(lines_, ElementsAre("1", "2", "3"));
  clock_.advance(999ms);
  r.feed("6\n");
  EXPECT_EQ(lines_.size(), 3u) << "still the first window";
  clock_.advance(1ms);
  r.feed("7\n8\n");
  const std::string dropped_three =
      "[transcribe] dropped 3 lines of the sidecar's log (more than 3 in 1000 ms)";
  EXPECT_THAT(lines_, ElementsAre("1", "2", "3", dropped_three, "7", "8"));
  r.feed("9\n10\n");
  r.finish();  // the stream's end says what the last window dropped
  EXPECT_THAT(
      lines_,
      ElementsAre("1", "2", "3", dropped_three, "7", "8", "9",
                  "[transcribe] dropped 1 lines of the sidecar's log (more than 3 in 1000 ms)"));
}

}  // namespace
}  // namespace talvero::engine
