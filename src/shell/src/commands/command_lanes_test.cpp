#include "command_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "talvero/common/testing.h"
#include "talvero/common/thread.h"

namespace talvero::shell {
namespace {

using namespace std::chrono_literals;

// As the program's lanes, they outlive every thread that drains them.
CommandLanes& lanes() {
  static CommandLanes* const made = new CommandLanes();
  return *made;
}

bool on_a_thread(std::function<void()> work) {
  auto t = spawn_named_thread("talvero-blocking", std::move(work));
  if (!t) return false;
  t->detach();
  return true;
}

// The calls of one lane never overtake each other; another lane's go on meanwhile.
TEST(CommandLanes, ALaneKeepsItsOrderAndHoldsUpNoOtherLane) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> done;
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    done.push_back(std::move(what));
  };
  std::promise<void> other_done, last_done;
  lanes().run(
      "a/settings",
      [&] {
        released.wait();
        record("patch");
      },
      on_a_thread);
  lanes().run(
      "a/settings", [&] { record("load"); }, on_a_thread);
  lanes().run(
      "a/settings",
      [&] {
        record("reload");
        last_done.set_value();
      },
      on_a_thread);
  lanes().run(
      "b/settings",
      [&] {
        record("other window");
        other_done.set_value();
      },
      on_a_thread);

  ASSERT_EQ(other_done.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(done, std::vector<std::string>{"other window"});
  }
  release.set_value();
  ASSERT_EQ(last_done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(done, (std::vector<std::string>{"other window", "patch", "load", "reload"}));
}

// A job on two files waits for the earlier jobs of both and holds up the later ones of each,
// while a job on a third file runs at once; the jobs it lets run go on in their own order.
TEST(CommandLanes, AJobOnSeveralLanesWaitsForAllOfThemAndOnlyForThem) {
  std::promise<void> release_history, release_profile;
  std::shared_future<void> history_released = release_history.get_future().share();
  std::shared_future<void> profile_released = release_profile.get_future().share();
  std::mutex mu;
  std::vector<std::string> done;
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    done.push_back(std::move(what));
  };
  auto seen = [&] {
    std::lock_guard lock(mu);
    return done;
  };
  std::promise<void> totals_done, last_history, last_profile;
  lanes().run(
      "d/history",
      [&] {
        history_released.wait();
        record("history load");
      },
      on_a_thread);
  lanes().run(
      "d/profile",
      [&] {
        profile_released.wait();
        record("profile load");
      },
      on_a_thread);
  lanes().run(
      std::vector<std::string>{"d/history", "d/profile"}, [&] { record("correct"); }, on_a_thread);
  lanes().run(
      "d/history",
      [&] {
        record("history reload");
        last_history.set_value();
      },
      on_a_thread);
  lanes().run(
      "d/profile",
      [&] {
        record("profile reload");
        last_profile.set_value();
      },
      on_a_thread);
  lanes().run(
      "d/totals",
      [&] {
        record("totals");
        totals_done.set_value();
      },
      on_a_thread);

  ASSERT_EQ(totals_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen(), std::vector<std::string>{"totals"});
  release_history.set_value();
  ASSERT_TRUE(testutil::eventually([&] { return seen().size() == 2; }, 10s));
  EXPECT_EQ(seen(), (std::vector<std::string>{"totals", "history load"}))
      << "the correction ran before the profile's earlier call had ended";
  release_profile.set_value();
  ASSERT_EQ(last_history.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(last_profile.get_future().wait_for(10s), std::future_status::ready);
  std::vector<std::string> order = seen();
  ASSERT_EQ(order.size(), 6u);
  auto at = [&](const std::string& what) {
    return std::find(order.begin(), order.end(), what) - order.begin();
  };
  EXPECT_LT(at("profile load"), at("correct"));
  EXPECT_LT(at("correct"), at("history reload"));
  EXPECT_LT(at("correct"), at("profile reload"));
}

// Without a thread the lane runs where it was called, still in order; a job that throws is a
// panic of that thread and the lane takes its next call as usual.
TEST(CommandLanes, WithoutAThreadAndAfterAThrowTheLaneGoesOn) {
  auto no_thread = [](std::function<void()>) { return false; };
  const auto caller = std::this_thread::get_id();
  std::vector<int> ran;
  lanes().run(
      "c/files", [] { throw std::runtime_error("kaputt"); }, no_thread);
  lanes().run(
      "c/files",
      [&] {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ran.push_back(1);
      },
      no_thread);
  lanes().run(
      "c/files", [&] { ran.push_back(2); }, no_thread);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  std::promise<void> done;
  lanes().run(
      "c/files", [] { throw 7; }, on_a_thread);
  lanes().run(
      "c/files", [&] { done.set_value(); }, on_a_thread);
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace talvero::shell
