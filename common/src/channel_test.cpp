/*
 * Exercises a channel from both ends: order with several senders, what a timed receive reports,
 * and a send without a receiver. Tests close an end by moving it into an inner scope that destroys
 * it, so how long each end lives decides the outcome.
 */
#include "talvero/common/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace talvero {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, DeliversInOrderFromManySenders) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    });
  }
  { auto drop = std::move(tx); }
  for (auto& t : threads) t.join();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    int t = *v / 1000, i = *v % 1000;
    // Threads interleave freely, so order is checked per sender: 2017 is item 17 of sender 2 and
    // must follow that sender's items below 17.
    EXPECT_GT(i, last[t]);
    last[t] = i;
    ++count;
  }
  EXPECT_EQ(count, 4000);
}

TEST(ChannelTest, DeadlineTimesOutThenClosesWhenSendersAreGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::kTimeout);
  tx.send(7);
  auto r = rx.recv_timeout(10ms);
  ASSERT_EQ(r.status, RecvStatus::kValue);
  EXPECT_EQ(*r.value, 7);
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv_timeout(1s).status, RecvStatus::kClosed);
}

TEST(ChannelTest, SendFailsOnceReceiverIsGone) {
  auto pair = make_channel<int>();
  Sender<int> tx = pair.first;
  { auto drop = std::move(pair.second); }
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace talvero
