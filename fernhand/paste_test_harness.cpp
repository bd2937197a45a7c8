/*
 * Creates a uniquely named folder for a test, writes files into it byte for byte and removes the
 * whole tree when the object goes away.
 */
#include "paste_test_harness.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace talvero::fernhand {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fernhand-test-XXXXXX").string();
  // mkdtemp replaces the X characters inside the buffer of `pattern`, which then holds the real
  // name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
  std::filesystem::path file = path_ / name;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is returned.
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

}  // namespace talvero::fernhand
