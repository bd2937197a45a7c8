// What the pipeline's steps ask of a path before they reuse or replace it. A query that cannot
// be answered counts as "no".
#pragma once

#include <filesystem>
#include <system_error>

namespace talvero::bootwell::detail {

// Anything at the path, a dangling link included.
inline bool something_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// A regular file at the path; `follow` decides whether a link to one counts (a venv's
// interpreter is a link into the managed Python).
inline bool is_file(const std::filesystem::path& path, bool follow) {
  std::error_code ec;
  return std::filesystem::is_regular_file(follow ? std::filesystem::status(path, ec)
                                                 : std::filesystem::symlink_status(path, ec));
}

}  // namespace talvero::bootwell::detail
