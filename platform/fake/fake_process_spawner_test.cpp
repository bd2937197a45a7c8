/*
 * Checks the fake spawner from a caller's side: scripted runs are used in the order they were
 * pushed, each attempt leaves a record, and a child ends after its polls or when killed.
 */
#include "talvero/platform/fake_process_spawner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace talvero::platform {
namespace {

using namespace std::chrono_literals;

Command piped(std::string program) {
  Command c;
  c.program = std::move(program);
  c.std_in = Stdio::kPipe;
  c.std_out = Stdio::kPipe;
  c.std_err = Stdio::kPipe;
  return c;
}

TEST(FakeProcessSpawnerTest, PlaysScriptedRunsInOrderAndRecordsCommands) {
  FakeProcessSpawner fake;
  // This run fails its spawn yet still takes record index 0, so the next child is index 1.
  fake.push_run(FakeRun{.spawn_error = ProcessError{"No such file or directory", 2}});
  fake.push_run(FakeRun{.status = {1, std::nullopt}, .std_out = "out", .std_err = "paste: error"});

  auto failed = fake.spawn(piped("fernhand"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "No such file or directory");

  auto child = fake.spawn(piped("fernhand"));
  ASSERT_TRUE(child.ok());
  std::string in = "hallo";
  ASSERT_EQ(::write((*child)->stdin_fd(), in.data(), in.size()), 5);
  auto output = wait_with_output(**child);
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(output->status.code, 1);
  EXPECT_EQ(output->std_out, "out");
  EXPECT_EQ(output->std_err, "paste: error");
  // Waits for the drain thread to finish, so the comparison does not race with the bytes still in
  // the pipe.
  EXPECT_EQ(fake.stdin_written(1), "hallo");

  // The script is used up by now, so this spawn plays a default run, which exits successfully.
  auto unscripted = fake.spawn(Command{.program = "x"});
  ASSERT_TRUE(unscripted.ok());
  EXPECT_TRUE((*unscripted)->wait()->success());
  ASSERT_TRUE(fake.spawn_detached(Command{.program = "xdg-open", .args = {"/tmp"}}).ok());

  auto records = fake.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].command.program, "fernhand");
  EXPECT_TRUE(records[3].detached);
  EXPECT_EQ(records[3].command.args, std::vector<std::string>{"/tmp"});
}

TEST(FakeProcessSpawnerTest, PollsBeforeExitAndRunsUntilKilled) {
  FakeProcessSpawner fake;
  fake.push_run(FakeRun{.polls_before_exit = 2});
  fake.push_run(FakeRun{.runs_until_killed = true});

  auto slow = fake.spawn(Command{.program = "a"});
  ASSERT_TRUE(slow.ok());
  EXPECT_FALSE((*slow)->try_wait()->has_value());
  EXPECT_FALSE((*slow)->try_wait()->has_value());
  EXPECT_EQ((*slow)->try_wait()->value().code, 0);

  auto hung = fake.spawn(Command{.program = "b"});
  ASSERT_TRUE(hung.ok());
  // Returns at once despite the three seconds, because the fake does not look at the duration.
  EXPECT_FALSE((*hung)->wait_for(3s)->has_value());
  // The kill may come before or after wait() starts; both orders end with SIGKILL, so the test
  // needs no sleep.
  std::thread killer([&] { EXPECT_TRUE((*hung)->kill_tree().ok()); });
  auto status = (*hung)->wait();
  killer.join();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(fake.records()[1].killed);
  EXPECT_FALSE(fake.records()[0].killed);
}

}  // namespace
}  // namespace talvero::platform
