// The dispatcher's own handlers: the restart (on a scripted spawner and a real instance claim),
// the data folder's path, and the panic hook.
#include "talvero/shell/inline_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_test_env.h"
#include "talvero/common/thread.h"
#include "talvero/platform/fake_process_spawner.h"
#include "talvero/shell/instance_claim.h"
#include "talvero/shell/panic_hook.h"
#include "talvero/shell/restart.h"
#include "windows/window_test_app.h"

namespace talvero::shell {
namespace {

using platform::FakeProcessSpawner;
using platform::FakeRun;
using platform::ProcessError;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Runs `app_restart` against a scripted spawner, so no program is started, but with a real
// instance claim, so letting go of it can be observed from outside.
class RestartTest : public shell::testing::WindowTestApp {
 protected:
  // Removes the variable for the length of the test, so the claim does not depend on the runtime
  // folder of the session the tests run in.
  RestartTest() : runtime_env_("XDG_RUNTIME_DIR", std::nullopt) {}

  // Shared by the claim and by the probe in `instance_free`: with another identifier or folder the
  // probe would ask about a different instance.
  platform::SingleInstanceOptions instance_options() const {
    return {.identifier = "talvero-restart-test", .data_dir = claims_.path()};
  }
  // Claims the instance for this process and keeps the claim as the program entry does.
  std::shared_ptr<InstanceClaim> claim_instance() {
    auto claim = std::make_shared<InstanceClaim>();
    auto acquired = platform::acquire_single_instance(instance_options(), platform::SecondStart{},
                                                      [](platform::SecondStart) {});
    EXPECT_TRUE(acquired.ok() && acquired->is_primary());
    claim->hold(std::move(acquired).value());
    // Managed in the app because `app_restart` is given only the app, and has to find the claim
    // there to release it.
    app().manage<InstanceClaim>(claim);
    return claim;
  }
  // Whether a new start would become the primary now.
  bool instance_free() const {
    // Tries a second claim and keeps it only in this local, so the probe does not outlive the
    // call. A failed attempt counts as not free.
    auto other = platform::acquire_single_instance(
        instance_options(), platform::SecondStart{{"x"}, ""}, [](platform::SecondStart) {});
    return other.ok() && other->is_primary();
  }
  static ExePathSource exe_at(std::string path) {
    // The path is captured by value, since the returned function runs after `exe_at` has ended.
    return [path] { return Result<std::filesystem::path, ProcessError>(path); };
  }

  testutil::TempDir claims_;
  testutil::ScopedEnv runtime_env_;
  FakeProcessSpawner spawner_;
};

TEST_F(RestartTest, StartsTheProgramAloneWithShowMainOutsideTheJobThenLetsGoAndExits) {
  claim_instance();
  // Shows that the claim is really held, without which the check after the restart would prove
  // nothing.
  EXPECT_FALSE(instance_free());
  auto answer = app_restart(app(), spawner_, exe_at("/opt/talvero/talvero"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, Json(nullptr));

  auto records = spawner_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].detached);
  EXPECT_EQ(records[0].command.program, "/opt/talvero/talvero");
  EXPECT_THAT(records[0].command.args, ElementsAre("--show-main"));
  // `ElementsAre` also rules out extra entries: this variable is the only one added, as
  // "--show-main" is the only argument.
  EXPECT_THAT(records[0].command.env_add, ElementsAre(Pair("TALVERO_RESTARTED", "1")));
  // The new instance can take the claim over before this one has ended.
  EXPECT_TRUE(instance_free());
  EXPECT_TRUE(fake_->quit_requested());
}

TEST_F(RestartTest, AFailedStartKeepsThisInstanceRunningAndSaysSo) {
  auto claim = claim_instance();
  // Scripts the next start to fail. Only the message ends up in the answer; the code 2 does not.
  spawner_.push_run(FakeRun{.spawn_error = ProcessError{"No such file or directory", 2}});
  auto answer = app_restart(app(), spawner_, exe_at("/gone/talvero"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            Json("Talvero konnte nicht neu gestartet werden: No such file or directory"));
  // Only the start outside the job is tried: one inside would die with this instance.
  EXPECT_EQ(spawner_.records().size(), 1u);
  EXPECT_FALSE(fake_->quit_requested());
  // The claim is still held, so it may be released only after the new process has started; the
  // other order would leave a running program without its claim.
  EXPECT_FALSE(instance_free());
}

// Needs no claim: the path is looked up first, and its failure ends the restart before the spawner
// is used.
TEST_F(RestartTest, AnUnknownProgramFileIsReportedBeforeAnythingStarts) {
  auto answer = app_restart(app(), spawner_, [] {
    return Result<std::filesystem::path, ProcessError>(err(ProcessError{"Permission denied", 13}));
  });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            Json("Talvero konnte den Neustart nicht vorbereiten: Permission denied"));
  EXPECT_TRUE(spawner_.records().empty());
  EXPECT_FALSE(fake_->quit_requested());
}

TEST(DataRootGet, AnswersTheFolderWithInvalidBytesReplaced) {
  // The byte 0xFF never occurs in UTF-8, so it is replaced by the three bytes EF BF BD, while the
  // text around it stays. The hyphen after it also ends the hex escape.
  testutil::ScopedEnv root("TALVERO_DATA_ROOT", "/tmp/talvero-\xff-root");
  EXPECT_EQ(*data_root_get(), Json("/tmp/talvero-\xef\xbf\xbd-root"));
}

TEST(PanicHook, APanicOfAnyThreadIsLoggedUnderPanic) {
  shell::testing::DataFolders folders;
  store::open_session_log({.redirect_standard_streams = false});
  install_panic_hook();
  // The exception leaves the thread's function, yet the process lives on and the thread can be
  // joined. The line break in the message is logged as a space, which keeps the entry on one line.
  auto thread = spawn_named_thread("talvero-crash", [] { throw std::runtime_error("boom\nhere"); });
  ASSERT_TRUE(thread.ok());
  thread->join();
  EXPECT_THAT(folders.log_lines(),
              Contains("[panic] panicked at thread 'talvero-crash': boom here"));
}

TEST(PanicHookDeathTest, TerminateIsLoggedBeforeTheProcessEnds) {
  // Forked, so the dying child logs into this test's data folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  shell::testing::DataFolders folders;
  EXPECT_DEATH(
      {
        store::open_session_log({.redirect_standard_streams = false});
        install_panic_hook();
        try {
          throw std::logic_error("escaped main");
        } catch (...) {
          // Called inside the handler, where the exception is still the current one and its text
          // can be read. Letting it escape instead would have GoogleTest catch it and report a
          // failed death test.
          std::terminate();
        }
      },
      "");
  // The log opened in the block belonged to the child process, so the parent opens its own before
  // reading the folder's lines.
  store::open_session_log({.redirect_standard_streams = false});
  // The main thread was given no name here, so the entry carries the test executable's name and
  // changes if that is renamed.
  EXPECT_THAT(folders.log_lines(),
              Contains("[panic] panicked at thread 'shell_tests': escaped main"));
}

}  // namespace
}  // namespace talvero::shell
