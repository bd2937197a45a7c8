// Whole-file writes that a reader or a crash sees old or new, never mixed; durable appends.
//
// `write_file_atomic` writes a temporary file beside the target ("<target>.<pid>-<n>.tmp", n
// counting every temporary name of the process, so two writers never share one), flushes it to
// the disk, renames it over the target and flushes the folder. It creates the target's parent
// folders. On failure the temporary file is removed and the target stays as it was.
//
// What these writers create is the user's alone: files 0600 and folders 0700 unless a caller
// asks for another file mode. A folder that exists keeps its mode.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string_view>

#include "talvero/common/result.h"
#include "talvero/platform/file_modes.h"
#include "talvero/platform/unique_fd.h"
#include "talvero/platform/whole_file.h"

namespace talvero::platform {

// Creates `dir` and its missing ancestors, each new one with kPrivateFolderMode.
Status<SystemError> create_private_folders(const std::filesystem::path& dir);

std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Flushes the file's content to the disk (before it is renamed into a place where it counts).
Status<SystemError> flush_file(const std::filesystem::path& path);

// Renames temp over target and makes the rename durable.
Status<SystemError> replace_file(const std::filesystem::path& temp,
                                 const std::filesystem::path& target);

// Renames `from` to `to` unless something is at `to` already (then EEXIST, and both stay as
// they were).
Status<SystemError> move_without_replacing(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

Status<SystemError> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                      unsigned mode = kPrivateFileMode);

// Opens the file for appending (and reading), created when missing but not its folders. Only a
// regular file is opened; anything else (a FIFO, a device) is an error without waiting on it
// ("not a regular file", EINVAL).
Result<int, SystemError> open_append_file(const std::filesystem::path& path);

// A line that `append_line_unflushed` has written: readers see it already; `flush` makes it
// durable (fdatasync) and closes the file. Dropped unflushed, the file is only closed.
class UnflushedLine {
 public:
  explicit UnflushedLine(UniqueFd fd) : fd_(std::move(fd)) {}
  Status<SystemError> flush();

 private:
  UniqueFd fd_;
};

// Appends one line (`line` ends with its line feed) to the file, created when missing (its
// folders too), without waiting for the disk. A last line without its line feed (a cut write,
// an edit by hand) gets one first, so the new line is never glued onto it. The line is written
// whole or not at all: after a short write (a full disk) the file is cut back to its length
// before. A file that the line would take past `max_bytes` is left as it is ("File too large",
// EFBIG), so that its reader's bound still holds. Only a regular file is appended to; anything
// else (a FIFO, a device) is an error without waiting on it ("not a regular file", EINVAL).
Result<UnflushedLine, SystemError> append_line_unflushed(
    const std::filesystem::path& path, std::string_view line,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// `append_line_unflushed`, then its flush.
Status<SystemError> append_line(const std::filesystem::path& path, std::string_view line,
                                std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Appends `record` to the open file `fd` (opened for appending) whole or not at all: after a
// failed or short write the file is cut back to its length before, unless another writer of the
// same file appended meanwhile.
Status<SystemError> append_whole(int fd, std::string_view record);

}  // namespace talvero::platform
