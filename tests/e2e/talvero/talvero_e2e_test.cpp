// The real talvero program on the web shell in private data folders, driven over its bridge as
// the front end and the desktop would: store commands, the argument and name errors, the
// tray's quit item, the second start, the restart, and the start-up marks in the session log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell_process.h"
#include "support/talvero_e2e_fixture.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"

namespace talvero::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST_F(TalveroE2e, AnswersTheFrontEndsCommandsAndQuitsFromTheTrayWithZero) {
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);

  // Before anything is saved the settings read as null, not as an empty object; the patch below
  // creates the file.
  EXPECT_EQ(invoke("settings_load"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke("settings_patch", {{"patch", {{"language", "de"}}}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke("settings_load")["value"]["language"], "de");
  EXPECT_TRUE(fs::exists(root() / "config/settings.json"));
  EXPECT_EQ(invoke("history_load"), (Json{{"ok", true}, {"value", Json::array()}}));
  // Compared as text, so the order of the keys and the fields that are null count as well as the
  // values.
  EXPECT_EQ(to_compact_json(invoke("package_install_status")),
            R"({"ok":true,"value":{"running":false,"profile":null,"lastProgress":null,)"
            R"("error":null,"done":false,"startedAtMs":null}})");
  EXPECT_EQ(invoke("data_root_get"), (Json{{"ok", true}, {"value", root().string()}}));
  EXPECT_EQ(invoke("diagnostics_log", {{"level", "info"}, {"message", "hello from the page"}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke("no_such_command"),
            (Json{{"ok", false}, {"error", "Command no_such_command not found"}}));
  // Only ts is given, so the answer has to name the absent key, text.
  Json missing = invoke("history_delete_entry", {{"ts", "2025-01-01T00:00:00Z"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_THAT(missing["error"].get<std::string>(),
              HasSubstr("command history_delete_entry missing required key text"));
  // Started in the background: the main window stays hidden.
  EXPECT_EQ(main_window_state()["visible"], false);

  EXPECT_EQ(post("/__talvero/tray", Json{{"item", "quit-app"}})["ok"], true);
  // The exit is awaited before the log is read, so the lines written while quitting are in it too.
  EXPECT_EQ(talvero->wait_exit(std::chrono::seconds(20)), 0);

  auto lines = log_lines();
  EXPECT_THAT(lines, Contains(HasSubstr("[ui:info] hello from the page")));
  EXPECT_THAT(lines, Contains("[job] kill-on-close job active — child processes die with the app"));
  // The runtime's failed start is expected here and must not stop the setup: the marks below still
  // run through to "shell setup finished".
  EXPECT_THAT(lines, Contains(HasSubstr("[runtime] failed to start: ")));
  // The whole list is compared, so a mark that is absent, added or out of order fails the test.
  EXPECT_EQ(startup_marks(),
            (std::vector<std::string>{"diagnostics ready", "migration checked",
                                      "overlay positioned", "overlay tracker started", "tray ready",
                                      "audio monitor ready", "runtime start requested",
                                      "settings loaded", "shell setup finished"}));
}

TEST_F(TalveroE2e, AnswersThePackageChoiceCommandsAndThePcCheck) {
  // Stands in for a machine with two graphics cards. The expected 24.0 below is 24576 / 1024, the
  // larger card, neither the first one (8) nor the sum (32).
  testutil::write_file(dir_ / "bin/nvidia-smi", "#!/bin/sh\necho 8192\necho 24576\n");
  fs::permissions(dir_ / "bin/nvidia-smi", fs::perms::owner_all);
  // Has to be set before the start, because the program inherits its environment then. The test's
  // own folder comes first, so its nvidia-smi is found before an installed one.
  testutil::ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  auto talvero = start({"--background"});
  ASSERT_TRUE(client_);

  Json state = invoke("package_state_load");
  EXPECT_EQ(state["ok"], true);
  EXPECT_EQ(state["value"]["active"], nullptr);
  EXPECT_EQ(state["value"]["cpuStatus"], (Json{{"installed", false},
                                               {"runtimeReady", false},
                                               {"modelReady", false},
                                               {"markerReady", false}}));
  EXPECT_EQ(invoke("package_download_totals"),
            (Json{{"ok", true},
                  {"value", {{"cpuBytes", 2517000000u}, {"nvidiaGpuBytes", 4367000000u}}}}));
  // A known profile that is not installed and an unknown profile name are refused with different
  // messages.
  EXPECT_EQ(invoke("package_activate", {{"profile", "cpu"}}),
            (Json{{"ok", false}, {"error", "Dieses Modell ist noch nicht fertig geladen."}}));
  EXPECT_EQ(invoke("package_activate", {{"profile", "gpu"}}),
            (Json{{"ok", false}, {"error", "Unbekanntes Paket."}}));

  Json profile = invoke("system_profile");
  // An assertion, because the checks below read fields of the value that a failed answer would not
  // have.
  ASSERT_EQ(profile["ok"], true) << profile;
  std::vector<std::string> keys;
  // The keys are collected in the order of the answer, so the comparison covers their order as
  // well as their names.
  for (const auto& [key, value] : profile["value"].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"totalRamGb", "cpuName", "cpuLogicalCores", "hasNvidiaGpu",
                                      "dedicatedVramGb", "gpuNames", "freeDiskGb"}));
  EXPECT_EQ(profile["value"]["dedicatedVramGb"], 24.0);
  EXPECT_GT(profile["value"]["totalRamGb"].get<double>(), 0.0);
  // LOCALAPPDATA does not exist yet: measured on its nearest existing folder.
  EXPECT_TRUE(profile["value"]["freeDiskGb"].is_number());

  EXPECT_EQ(invoke("app_quit"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(talvero->wait_exit(std::chrono::seconds(20)), 0);
}

TEST_F(TalveroE2e, SigintAndSigtermQuitAsTheTrayDoesWithZeroAndALogLine) {
  for (auto [signal_number, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    // Each pass needs an empty data root: the log of the SIGINT pass already holds "tray ready"
    // and would end the wait of the SIGTERM pass before its program has got that far.
    fs::remove_all(root());
    auto talvero = start({"--background"});
    ASSERT_TRUE(client_) << name;
    // The bridge answers before the setup sequence has reached its quit-signal step.
    auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads the marks anew at each call, since the running program is still adding to them.
    auto tray_ready = [&] {
      auto marks = startup_marks();
      return std::find(marks.begin(), marks.end(), "tray ready") != marks.end();
    };
    while (!tray_ready() && std::chrono::steady_clock::now() < ready_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop also ends when its 30 s are over, so the condition is checked once more before the
    // signal goes out.
    ASSERT_TRUE(tray_ready()) << name;
    ASSERT_EQ(::kill(talvero->pid(), signal_number), 0);
    // Exit code 0 shows that the program handled the signal; the default action would have ended
    // it by the signal instead.
    EXPECT_EQ(talvero->wait_exit(std::chrono::seconds(20)), 0) << name;
    EXPECT_THAT(log_lines(), Contains(HasSubstr(std::string(name) + " received, quitting")));
  }
}

TEST_F(TalveroE2e, ASecondStartShowsTheFirstInstancesMainWindowAndEndsWithZero) {
  auto first = start({"--background"});
  ASSERT_TRUE(client_);
  EXPECT_EQ(main_window_state()["visible"], false);

  // Uses the same data root as the first instance, which is how the two come to meet. The first
  // was started hidden, so its window can only become visible through this second start.
  ShellProcess second(TALVERO_BINARY, root(), {"--background"});
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(main_window_becomes_visible());
  // The web shell file must still name the first process; a second one that had begun to serve
  // would have put its own id there.
  EXPECT_EQ(read_web_shell_file((root() / "shell-web.json").string())->pid, first->pid());
  // The second process ran no setup: one session, one set of marks.
  EXPECT_EQ(startup_marks().size(), 9u);

  EXPECT_EQ(invoke("app_quit"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(first->wait_exit(std::chrono::seconds(20)), 0);
}

TEST_F(TalveroE2e, ARestartLeavesANewInstanceRunningThatShowsItsMainWindow) {
  auto first = start({"--background"});
  ASSERT_TRUE(client_);
  EXPECT_EQ(invoke("app_restart"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(first->wait_exit(std::chrono::seconds(20)), 0);

  std::optional<WebShellFile> next;
  // Waits at least 30 s in steps of 10 ms. The file may be absent for a while or still hold the
  // first instance's entry, so an entry with the old process id counts as none.
  for (int i = 0; i < 3000 && !next; ++i) {
    next = read_web_shell_file((root() / "shell-web.json").string());
    if (next && next->pid == first->pid()) next.reset();
    if (!next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(next.has_value()) << "no new instance serves";
  // The new instance has its own port and token, so the client must be moved to it before the
  // calls below.
  connect(*next);
  // Started with "--show-main": shown at its first frame or after 3.5 s.
  EXPECT_TRUE(main_window_becomes_visible());
  EXPECT_EQ(invoke("data_root_get")["value"], root().string());

  EXPECT_EQ(post("/__talvero/tray", Json{{"item", "quit-app"}})["ok"], true);
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    // This process was started by the program and not by the test, so there is no ShellProcess to
    // wait on; its id is polled for at least 20 s instead.
    ended = process_ended(next->pid);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends an instance that did not quit, so that it does not outlive the test; the check below
  // still reports the failure.
  if (!ended) ::kill(static_cast<pid_t>(next->pid), SIGKILL);
  EXPECT_TRUE(ended);
  // Two sessions in one log, each with its own marks.
  EXPECT_EQ(startup_marks().size(), 18u);
}

}  // namespace
}  // namespace talvero::testing
