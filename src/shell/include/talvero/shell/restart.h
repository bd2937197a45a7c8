// The restart (command app_restart): a new instance of this program file with the single
// argument "--show-main", started outside the job so that it outlives this one, and then the
// exit of this instance.
//
// The two instances never both give up: the new one is told (by `kRestartedEnv` in its
// environment) to wait for this instance's single-instance claim instead of handing its start
// over, and this instance lets go of its claim before it asks for the exit. On Linux a program
// started inside the job dies with this instance, so when the start outside the job fails the
// restart fails and this instance keeps running.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/platform/process.h"
#include "talvero/platform/shell/app.h"
#include "talvero/store/command_result.h"

namespace talvero::shell {

using platform::shell::App;

// Set to "1" in the new instance's environment; the program entry removes it again.
inline constexpr std::string_view kRestartedEnv = "TALVERO_RESTARTED";
// How long a restarted instance waits for its predecessor's claim.
inline constexpr std::chrono::milliseconds kRestartClaimWait{10000};

using ExePathSource = std::function<Result<std::filesystem::path, platform::ProcessError>()>;

// Answers null after a successful start (and the exit request), or
// "Talvero konnte den Neustart nicht vorbereiten: {}" when the program file is unknown, or
// "Talvero konnte nicht neu gestartet werden: {}" when it cannot be started; both with the
// system's text.
store::CommandResult app_restart(
    const App& app, platform::ProcessSpawner& spawner = platform::system_process_spawner(),
    const ExePathSource& exe_path = platform::current_exe_path);

}  // namespace talvero::shell
