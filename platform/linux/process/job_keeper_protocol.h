// What the process backend and the keeper program agree on: the keeper's command line, the
// request that names its program, and the record a child that fails before exec writes to the
// failure pipe.
#pragma once

#include <cstdint>

namespace talvero::platform::detail {

struct ChildFailure {
  std::int32_t stage;
  std::int32_t error;
};
enum ChildStage : std::int32_t { kStageStdio = 1, kStageChdir = 2, kStageExec = 3, kStageFork = 4 };

// A keeper is started before its program is known: its argv is its name and talvero's pid, its
// standard streams are /dev/null and kKeeperRequestFd is a stream socket. It forks its program's
// process at once, tied to it, which then waits on the socket for one request: the head below,
// then `size` bytes in all, and with the first bytes the descriptors (SCM_RIGHTS) of the failure
// pipe's write end and of each passed stream, in stream order. Once it has read the whole
// request it writes the one byte kKeeperRequestTaken back, before the exec: a failure pipe that
// ends without that byte on the socket means the process died (killed from outside) before it
// took the request, which was lost with it.
enum KeeperArg { kKeeperArgTalvero = 1, kKeeperArgCount };
inline constexpr int kKeeperRequestFd = 3;

struct KeeperRequestHead {
  std::uint32_t size = 0;  // of the whole request, this head included
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
  std::uint8_t below_normal_priority = 0;
  std::uint8_t passed = 0;  // bit i: stream i comes as a descriptor
  std::uint8_t closed = 0;  // bit i: stream i is closed in the program
  std::uint8_t reserved = 0;
};
// After the head, each NUL-terminated: the program file, the working folder ("" keeps the
// keeper's), the `argc` arguments from argv[0] on, the `envc` environment entries.
inline constexpr std::uint32_t kKeeperRequestLimit = 64u << 20;
inline constexpr char kKeeperRequestTaken = 'T';

}  // namespace talvero::platform::detail
