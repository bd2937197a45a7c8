// The files of a download (the target's partial file, its parts and the join), opened as
// stdio streams. Created 0600: what is downloaded is the user's alone, like the rest of the data.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "talvero/platform/file_modes.h"

namespace talvero::bootwell::detail {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// kOverwrite: an existing file written from its start, neither created nor truncated.
enum class FileAccess { kRead, kWrite, kAppend, kOverwrite };

// Null with errno set when the file cannot be opened. Close-on-exec, as every fd of ours.
inline File open_download_file(const std::filesystem::path& path, FileAccess access) {
  int flags = O_CLOEXEC;
  const char* mode = "rb";
  switch (access) {
    case FileAccess::kRead:
      flags |= O_RDONLY;
      break;
    case FileAccess::kWrite:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      mode = "wb";
      break;
    case FileAccess::kAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      mode = "ab";
      break;
    case FileAccess::kOverwrite:
      flags |= O_WRONLY;
      mode = "wb";  // fdopen never truncates
      break;
  }
  int fd = ::open(path.c_str(), flags, platform::kPrivateFileMode);
  if (fd < 0) return File(nullptr, &std::fclose);
  File file(::fdopen(fd, mode), &std::fclose);
  if (!file) ::close(fd);
  return file;
}

}  // namespace talvero::bootwell::detail
