// Deleting one file by its path, as retention does for old session logs.
#pragma once

#include <filesystem>
#include <system_error>

#include "talvero/common/result.h"

namespace talvero::store {

// Deletes the file at `path` (never a folder); the error is the system's. Logs nothing.
Status<std::error_code> remove_file_at(const std::filesystem::path& path);

}  // namespace talvero::store
