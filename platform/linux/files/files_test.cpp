/*
 * Checks the file helpers against real files, folders and links in a temporary folder that each
 * test makes for itself. The cases centre on the edges: the exact size threshold, links that
 * dangle or loop, entries that look like markers but are of the wrong type, and the error codes
 * for missing paths.
 */
#include "talvero/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "talvero/common/testing.h"

namespace talvero::platform {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::write_file;

// Written out as a number rather than taken from the implementation, so that a changed threshold
// there fails the test.
constexpr std::uintmax_t k16MiB = 16777216;

// A sparse file of the given size: no real data is written.
void sized_file(const fs::path& p, std::uintmax_t size) {
  write_file(p, "");
  fs::resize_file(p, size);
}

TEST(FilesTest, LargeFileThreshold) {
  TempDir dir;
  fs::path p = dir / "model.safetensors";
  EXPECT_FALSE(is_large_file(p));  // nothing there
  // The threshold is inclusive: 16777215 bytes is not large, 16777216 is.
  sized_file(p, k16MiB - 1);
  EXPECT_FALSE(is_large_file(p));
  sized_file(p, k16MiB);
  EXPECT_TRUE(is_large_file(p));

  fs::create_directories(dir / "folder");
  EXPECT_FALSE(is_large_file(dir / "folder"));
  fs::create_symlink(p, dir / "link");
  EXPECT_TRUE(is_large_file(dir / "link"));
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_FALSE(is_large_file(dir / "dangling"));
  // Metadata that cannot be read counts as large.
  fs::create_symlink(dir / "loop", dir / "loop");
  EXPECT_TRUE(is_large_file(dir / "loop"));
}

TEST(FilesTest, PackageMarkerIsATopLevelRegularFile) {
  TempDir dir;
  EXPECT_FALSE(has_package_marker(dir / "missing", {"cpu"}));
  // The name fits but it is a folder, so only the type check can turn it down.
  fs::create_directories(dir / "folder" / ".talvero-whisper.json");
  EXPECT_FALSE(has_package_marker(dir / "folder", {"whisper"}));
  write_file(dir / "plain" / "talvero-whisper.json", "{}");
  EXPECT_FALSE(has_package_marker(dir / "plain", {"whisper"}));  // no leading dot
  write_file(dir / ".Talvero-Whisper.json", "{}");
  fs::create_directories(dir / "links");
  // Both the link's name and its target would pass as a marker; it is refused for being a link.
  fs::create_symlink(dir / ".Talvero-Whisper.json", dir / "links" / ".talvero-whisper.json");
  EXPECT_FALSE(has_package_marker(dir / "links", {"whisper"}));
  // One matching word is enough: "cuda" is not in the name, "whisper" is. The capitals in the
  // file's name do not matter.
  EXPECT_TRUE(has_package_marker(dir.path(), {"cuda", "whisper"}));
  EXPECT_FALSE(has_package_marker(dir.path(), {"parakeet"}));
}

TEST(FilesTest, RemoveFileAtDeletesFilesOnly) {
  TempDir dir;
  write_file(dir / "a.log", "x");
  EXPECT_TRUE(remove_file_at(dir / "a.log").ok());
  EXPECT_FALSE(fs::exists(dir / "a.log"));
  auto missing = remove_file_at(dir / "a.log");
  ASSERT_FALSE(missing.ok());
  // Removing a file that is already gone is an error, which callers can tell apart by its code.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(remove_file_at(dir / "folder").ok());
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(FilesTest, AppendToFileCreatesAndAppends) {
  TempDir dir;
  EXPECT_TRUE(append_to_file(dir / "log", "a\n").ok());
  EXPECT_TRUE(append_to_file(dir / "log", "b\n").ok());
  EXPECT_EQ(testutil::read_file(dir / "log"), "a\nb\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "log").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so these must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the user's alone
  // Only the file is created, not its parent folder.
  auto missing = append_to_file(dir / "no" / "log", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace talvero::platform
