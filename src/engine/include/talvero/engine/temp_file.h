// Temporary files for texts and recordings handed to other programs: created new (exclusively)
// in the system's temporary folder as <prefix><six random letters or digits><suffix>, mode 0600,
// and removed when the object goes, or by `remove_temp_files_in_use` when the process quits
// without unwinding (a dictated text must not stay behind in /tmp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "talvero/common/result.h"

namespace talvero::engine {

class TempFile {
 public:
  // The error is the system's text.
  static Result<TempFile, std::string> create(std::string_view prefix, std::string_view suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Writes all bytes and closes the file, which stays until the object goes.
  Status<std::string> write_and_close(std::string_view bytes);

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release();

  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes every temporary file that still exists; a file created afterwards is removed at once
// and its creation fails. Called once, just before the process ends.
void remove_temp_files_in_use();

}  // namespace talvero::engine
