// A whole-file read that also tells which file it read and when: its identity and times as the
// file system gave them to the open file, so that a caller can tell later whether the file is
// still the one it read. Backend: POSIX (linux/files/whole_file.cpp); on Windows the volume
// serial, file index and write time would take their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "talvero/common/result.h"
#include "talvero/platform/whole_file.h"

namespace talvero::platform {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  // The last change of the bytes and of the file's record, and the system clock at the read,
  // in nanoseconds since 1970.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::int64_t read_at_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct StampedFile {
  std::string bytes;
  FileStamp stamp;
};

// The stamp of the file at `path` now, without reading it.
Result<FileStamp, SystemError> stamp_file(const std::string& path);

// As `read_whole_file`, with the stamp of the open file taken before its bytes were read.
Result<StampedFile, SystemError> read_whole_file_stamped(const std::string& path,
                                                         std::size_t max_bytes);

}  // namespace talvero::platform
