#include "talvero/store/remove_file.h"

#include <unistd.h>

#include <cerrno>

namespace talvero::store {

Status<std::error_code> remove_file_at(const std::filesystem::path& path) {
  // unlink refuses folders, unlike std::filesystem::remove.
  if (::unlink(path.c_str()) != 0) return err(std::error_code(errno, std::generic_category()));
  return Unit{};
}

}  // namespace talvero::store
