// Starting fernhand, the paste helper program: finding it beside the program, running one
// attempt (output piped, polled every 30 ms, each poll waiting for its end; killed after 3 s)
// and the errors of that road.
//
// fernhand's command line: "--hwnd=<handle>" and "--method=ctrl+v" for a paste, or
// "--clipboard-only" for the clipboard alone, and the path of a UTF-8 text file that stays in
// place until it has ended. Exit code 0 is success; otherwise it wrote one line
// "paste: error: {}" to standard error. Exit code 2 (kPasteHelperKeyboardHeld) says that another
// client held the keyboard (or grabbed it as the keys went out, and took them), which no other
// target window escapes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "talvero/common/clock.h"
#include "talvero/common/result.h"
#include "talvero/platform/process.h"

namespace talvero::engine {

inline constexpr std::chrono::milliseconds kPasteHelperPoll{30};
inline constexpr std::chrono::seconds kPasteHelperTimeout{3};
inline constexpr int kPasteHelperKeyboardHeld = 2;

struct PasteError {
  enum class Kind { kNotFound, kNoTarget, kTempFile, kExited, kSpawn, kTimedOut };
  Kind kind = Kind::kSpawn;
  std::vector<std::filesystem::path> tried{};  // kNotFound
  std::string message{};                       // kTempFile, kExited, kSpawn
  int32_t code = 0;                            // kExited
  std::chrono::nanoseconds after{};            // kTimedOut

  static PasteError not_found(std::vector<std::filesystem::path> tried);
  static PasteError no_target();
  static PasteError temp_file(std::string message);
  static PasteError exited(int32_t code, std::string message);
  static PasteError spawn(std::string message);
  static PasteError timed_out(std::chrono::nanoseconds after);

  // "fernhand helper not found (tried [\"a\", \"b\"])", "no candidate target window",
  // "temp file: {}", "fernhand exited {}: {}", "fernhand spawn: {}",
  // "fernhand timed out after {}".
  std::string text() const;
};

// What one finished run left behind.
struct HelperOutput {
  std::string std_out;
  int32_t code = 0;  // -1 when it ended by a signal
  std::string std_err;
};

// The places fernhand is looked for, in order: "fernhand" and "fernhand-<triple>" in the
// program's folder (when known), then "binaries/fernhand-<triple>" below `dev_dir` (when not
// empty: the program runs from its build tree).
std::vector<std::filesystem::path> paste_helper_candidates(
    const std::optional<std::filesystem::path>& program_dir, const std::filesystem::path& dev_dir);
// The first candidate that exists, or `NotFound` with every candidate tried.
Result<std::filesystem::path, PasteError> locate_paste_helper(
    const std::optional<std::filesystem::path>& program_dir, const std::filesystem::path& dev_dir);
// The same for the running program and the build folder it was built in.
Result<std::filesystem::path, PasteError> locate_paste_helper();

// Starts the command with standard output and error piped (standard input stays the program's
// own), polls it every 30 ms on `clock` and kills it after 3 s (`TimedOut`). Between two polls
// it waits for the program's end, so the result comes as soon as the program has ended. `Spawn`
// when it cannot be started or polled.
Result<HelperOutput, PasteError> run_paste_helper(platform::ProcessSpawner& spawner,
                                                  platform::Command command, Clock& clock);

}  // namespace talvero::engine
