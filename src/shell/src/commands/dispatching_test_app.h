// For the command tests: an application on the fake shell whose commands go to
// `dispatch_command` (or a handler of the test's), with the windows "main", "overlay" and
// "correction" (all hidden) and private data folders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "shell_test_env.h"
#include "talvero/common/json.h"
#include "talvero/platform/fake_shell.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/shell/dispatcher.h"
#include "windows/window_test_app.h"

namespace talvero::shell::testing {

class DispatchingTestApp : public ::testing::Test {
 protected:
  using InvokeAnswer = platform::shell::InvokeAnswer;

  // The commands go to `handler`, `dispatch_command` unless a test gives its own.
  explicit DispatchingTestApp(platform::shell::CommandHandler handler = dispatch_command) {
    platform::shell::ShellConfig config;
    config.identifier = "app.talvero.test";
    for (const char* label : {"main", "overlay", "correction"}) {
      config.windows.push_back(hidden_window(label, {400, 300}, true));
    }
    auto built = platform::shell::Builder()
                     .invoke_handler(std::move(handler))
                     .build(std::move(config), fake_.backend());
    application_.emplace(std::move(built).value());
    app_.emplace(application_->handle());
  }

  // The answer of the command called from the window "main" (the whole-file commands answer
  // from their own thread, so it is waited for).
  InvokeAnswer call(const std::string& command, Json args = Json::object()) {
    auto answer = fake_.invoke_async("main", command, std::move(args));
    fake_.run_pending();
    bool came = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::optional<InvokeAnswer> got = came ? answer.get() : std::nullopt;
    EXPECT_TRUE(got.has_value()) << command << " was not answered";
    return got.value_or(InvokeAnswer{false, Json("no answer")});
  }
  static InvokeAnswer ok(Json value) { return {true, std::move(value)}; }
  static InvokeAnswer error(Json value) { return {false, std::move(value)}; }

  DataFolders folders_;
  platform::shell::FakeShell fake_;
  std::optional<platform::shell::Application> application_;
  std::optional<App> app_;
};

}  // namespace talvero::shell::testing
