/*
 * Checks the status JSON of the install state as exact text, and that a reader beside a busy
 * writer gets whole updates.
 */
#include "talvero/setup/install/install_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace talvero::setup {
namespace {

// Comparing the compact text, not the parsed object, also pins the order of the keys.
TEST(PackageInstallStatus, EmptyStateAndTheKeysInOrder) {
  InstallState state;
  EXPECT_EQ(to_compact_json(package_install_status(state)),
            R"({"running":false,"profile":null,"lastProgress":null,"error":null,"done":false,)"
            R"("startedAtMs":null})");
  state.update([](InstallState::Fields& f) {
    f.profile = "nvidia-gpu";
    f.error = "Die Einrichtung konnte nicht abgeschlossen werden.";
    f.started_at_ms = 5;
  });
  EXPECT_EQ(to_compact_json(package_install_status(state)),
            R"({"running":false,"profile":"nvidia-gpu","lastProgress":null,)"
            R"("error":"Die Einrichtung konnte nicht abgeschlossen werden.","done":false,)"
            R"("startedAtMs":5})");
}

TEST(PackageInstallStatus, EveryReadSeesOneWholeUpdate) {
  InstallState state;
  // The two values differ in both keys, so a mixture of them would equal neither.
  const Json a = {{"percent", 1}, {"stage", "download"}};
  const Json b = {{"percent", 2}, {"stage", "runtime"}};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      state.update([&](InstallState::Fields& f) { f.last_progress = i % 2 ? a : b; });
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Json progress = package_install_status(state)["lastProgress"];
    // Null is allowed because the first reads may come before the writer's first update.
    ASSERT_TRUE(progress.is_null() || progress == a || progress == b) << progress.dump();
  }
  // The writer refers to the locals of this test, so it is stopped and joined before they go.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace talvero::setup
