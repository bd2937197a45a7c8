/*
 * Runs real threads to check the name the kernel keeps and the way an exception leaves a thread.
 */
#include "talvero/common/thread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace talvero {
namespace {

TEST(ThreadTest, NamesAreCutToFifteenBytes) {
  std::string seen;
  // The name has 16 bytes, one too many. The join below must come before `seen` is read.
  auto t = spawn_named_thread("talvero-waechter", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_EQ(seen, "talvero-waechte");
}

TEST(ThreadTest, PanicIsReportedAndEndsOnlyThatThread) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> panics;
  set_panic_handler([&](std::string_view name, std::string_view msg) {
    std::lock_guard lock(mu);
    panics.emplace_back(name, msg);
  });
  auto t = spawn_named_thread("talvero-runtime", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.ok());
  t->join();
  // The handler refers to locals of this test, so it must be removed before they go out of scope.
  set_panic_handler(nullptr);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].first, "talvero-runtime");
  EXPECT_EQ(panics[0].second, "boom");
}

}  // namespace
}  // namespace talvero
