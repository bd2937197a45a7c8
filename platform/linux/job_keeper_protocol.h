// What the process backend and the keeper program agree on: the keeper's command line, where
// its streams are, and the record a child that fails before exec writes to the failure pipe.
#pragma once

#include <cstdint>

namespace talvero::platform::detail {

struct ChildFailure {
  std::int32_t stage;
  std::int32_t error;
};
enum ChildStage : std::int32_t { kStageStdio = 1, kStageChdir = 2, kStageExec = 3, kStageFork = 4 };

// The keeper's argv: its name, talvero's pid, "1" for below-normal priority (else "0"), the
// working folder ("" for the inherited one), the program file, then the program's argv. Its
// environment is the program's; the program's standard streams are the keeper's 0-2 and the
// failure pipe is on kKeeperReportFd.
enum KeeperArg {
  kKeeperArgTalvero = 1,
  kKeeperArgPriority,
  kKeeperArgCwd,
  kKeeperArgPath,
  kKeeperArgProgram
};
inline constexpr int kKeeperReportFd = 3;

}  // namespace talvero::platform::detail
