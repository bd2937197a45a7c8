// Temporary files for texts and recordings handed to other programs. They live in a private
// folder of the user's, <TMPDIR>/talvero-<uid>/ (mode 0700, ours, not a link), in a folder of
// this process's own, run-<six letters or digits>/, which the process holds locked (flock) for
// as long as it runs. A file is created new (exclusively) as <prefix><six random letters or
// digits><suffix>, mode 0600, and removed when the object goes, or by `remove_temp_files_in_use`
// when the process quits without unwinding (a dictated text must not stay behind).
//
// A process that ends without that (a crash, SIGKILL) leaves its folder unlocked: the next
// process to claim a folder in the same private folder removes it with the program's files in
// it, while the folders of running processes (another data folder's instance) stay.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "talvero/common/result.h"

namespace talvero::engine {

class TempFile {
 public:
  // The error is the system's text, or names a private folder that is not ours.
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

// What claiming this process's folder in the current TMPDIR found.
struct TempFolderClaim {
  std::filesystem::path folder;   // this process's own
  std::size_t removed_files = 0;  // files of ended processes removed with their folders
};

// Claims this process's folder for the current TMPDIR, removing those of ended processes; a
// second call for the same TMPDIR finds the folder claimed and removes nothing. The start calls
// it; `TempFile::create` claims on its own when no start did.
Result<TempFolderClaim, std::string> claim_temp_folder();

// Removes every temporary file that still exists, this process's folders and the private folder
// when nothing else is left in it; a file created afterwards is not made and its creation
// fails. Called once, just before the process ends.
void remove_temp_files_in_use();

}  // namespace talvero::engine
