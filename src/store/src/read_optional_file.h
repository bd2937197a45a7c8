// Reading a data file that may be missing: nothing at the path (or a path that cannot be
// queried) is no file, not an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "talvero/common/result.h"
#include "talvero/store/data_file_error.h"
#include "talvero/store/data_files.h"

namespace talvero::store {

inline Result<std::optional<std::string>, DataFileError> read_optional_file(
    const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    return std::optional<std::string>();
  }
  auto text = read_whole_file(path, kMaxConfigFileBytes);
  if (!text) {
    if (text.error().not_found) return std::optional<std::string>();
    return err(std::move(text.error().error));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace talvero::store
