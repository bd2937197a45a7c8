/*
 * Checks the file helpers against real temporary folders and the path helpers against tables of
 * texts. The folder tests build links, cycles and closed folders on disk, because the results hang
 * on how the system reports them. The table tests print the failing input, so a broken row can be
 * found without a debugger.
 */
#include "talvero/bootwell/files/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "talvero/common/testing.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::write_file;

// The contents cover a file with no bytes, one that fits into a single block and one that needs
// several reads, so a mistake in carrying the digest from block to block shows in the last.
TEST(Sha256FileTest, StandardDigestsAcrossBlocks) {
  TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Eight 128 KiB blocks and a short last one.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    write_file(dir / "f", c.content);
    auto digest = sha256_file(dir / "f");
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
  }
}

TEST(Sha256FileTest, OpenAndReadErrorsAreTheSystems) {
  TempDir dir;
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A folder is the case that opens and then fails at the read, so this covers the second error
  // path of `sha256_file`; the missing file covers the first.
  fs::create_directories(dir / "folder");
  auto folder = sha256_file(dir / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST(DirSizeTest, CountsRegularFilesAndNeverFollowsLinks) {
  TempDir dir;
  fs::path venv = dir / "runtime";
  write_file(venv / "pyvenv.cfg", std::string(10, 'c'));
  write_file(venv / "lib" / "python3.11" / "site-packages" / "m.py", std::string(1000, 'm'));
  write_file(venv / "lib" / "python3.11" / "empty", "");
  fs::create_directory_symlink("lib", venv / "lib64");  // as uv lays out a venv
  fs::create_directories(venv / "bin");
  fs::create_symlink("/usr/bin/python3", venv / "bin" / "python");
  fs::create_directory_symlink("..", venv / "bin" / "up");  // a cycle through a link
  fs::create_symlink(venv / "missing", venv / "dangling");
  // 10 bytes of pyvenv.cfg, 1000 of m.py and an empty file. Following lib64 would count m.py again
  // and give 2010, and following "up" would not end.
  EXPECT_EQ(dir_size(venv), 1010u);
  EXPECT_EQ(dir_size(dir / "missing"), 0u);
  EXPECT_EQ(dir_size(venv / "pyvenv.cfg"), 0u);  // a file is no folder to list
}

TEST(DirSizeTest, AnUnlistableFolderCountsAsNothing) {
  // Root is not held back by permission bits, so the closed folder would be counted and the sum
  // would be 107.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  TempDir dir;
  write_file(dir / "open" / "a", std::string(7, 'a'));
  write_file(dir / "closed" / "b", std::string(100, 'b'));
  fs::permissions(dir / "closed", fs::perms::none);
  EXPECT_EQ(dir_size(dir.path()), 7u);
  // Access is given back so that the temporary folder can be emptied. The check above is an
  // EXPECT, which lets the test reach this line even when it fails.
  fs::permissions(dir / "closed", fs::perms::owner_all);
}

TEST(VenvPythonTest, PrefersARegularVenvInterpreterLinksFollowed) {
  TempDir dir;
  fs::path env = dir / "env";
  // The fallback is returned although it does not exist either; the caller gets a path, not a
  // promise.
  EXPECT_EQ(venv_python(env), env / "bin" / "python3") << "neither exists";
  // The stages reuse the one name bin/python, so each has to remove what the last one put there.
  fs::create_directories(env / "bin" / "python");
  EXPECT_EQ(venv_python(env), env / "bin" / "python3") << "a folder is no interpreter";
  fs::remove(env / "bin" / "python");
  fs::create_symlink(dir / "gone", env / "bin" / "python");
  EXPECT_EQ(venv_python(env), env / "bin" / "python3") << "a dangling link";
  fs::remove(env / "bin" / "python");
  // An empty file is enough: only the type behind the link counts, not its content or whether it
  // can be executed.
  write_file(dir / "python3.11", "");
  fs::create_symlink(dir / "python3.11", env / "bin" / "python");
  EXPECT_EQ(venv_python(env), env / "bin" / "python");
}

// An absent `want` means that the entry must yield no path at all.
struct EntryCase {
  const char* name;
  bool strip;
  std::optional<const char*> want;
};

// Besides the expected text, each result is joined to a base folder and must stay below it, so a
// row with a wrong expectation cannot hide an escape.
TEST(ArchiveEntryPathTest, KeepsOnlyNormalComponents) {
  const EntryCase cases[] = {
      {"top/bin/tool", true, "bin/tool"},
      {"top/bin/tool", false, "top/bin/tool"},
      {"top/", true, std::nullopt},
      {"./", false, std::nullopt},
      {"", false, std::nullopt},
      {"../../x/tool", true, "tool"},
      {"C:\\x\\tool.exe", false, "x/tool.exe"},
      {"C:..\\evil", false, "evil"},
      {"top\\bin\\uv", true, "bin/uv"},
      {"/etc/passwd", false, "etc/passwd"},
      {"a/../../b", false, "a/b"},
      {"a/./b//c", false, "a/b/c"},
      {"\\\\server\\share\\x\\y", false, "x/y"},
      {"\\\\?\\C:\\x", false, "x"},
      {"\\\\?\\UNC\\server\\share\\x", false, "x"},
      {"uv-x86_64-unknown-linux-gnu/uv", true, "uv"},
  };
  const fs::path base = "/install/tools.installing";
  for (const EntryCase& c : cases) {
    auto got = archive_entry_path(c.name, c.strip);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << " gave " << got.value_or("");
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->string(), *c.want) << c.name;
    EXPECT_TRUE(got->is_relative()) << c.name;
    // Normalising works on the text alone, so the base need not exist. The slash added to the
    // prefix keeps a sibling such as "/install/tools.installing2" from passing as inside.
    std::string joined = (base / *got).lexically_normal().string();
    EXPECT_EQ(joined.rfind(base.string() + "/", 0), 0u) << c.name << " leaves the folder";
  }
}

// "runtime2" and "MyTalvero" would pass or fail wrongly if texts were compared instead of whole
// components; the lower-case "talvero" row pins the case rule.
TEST(PathEndsWithTest, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* suffix;
    bool want;
  } cases[] = {
      {"/home/a/.local/share/Talvero/packages/cpu/runtime", "Talvero/packages/cpu/runtime", true},
      {"/home/a/.local/share/Talvero/packages/cpu/runtime/", "Talvero/packages/cpu/runtime", true},
      {"/x/Talvero/runtime", "Talvero/runtime", true},
      {"/x/Talvero/packages/cpu/runtime", "talvero/packages/cpu/runtime", false},
      {"/x/Other/packages/cpu/runtime", "Talvero/packages/cpu/runtime", false},
      {"/x/Talvero/packages/cpu/runtime2", "Talvero/packages/cpu/runtime", false},
      {"/x/MyTalvero/runtime", "Talvero/runtime", false},
      {"runtime", "Talvero/runtime", false},
      {"/x/runtime", "", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_ends_with(c.path, c.suffix), c.want) << c.path << " / " << c.suffix;
  }
}

// The two bytes of a valid "ö" stay as they are, while the lone 0xff turns into the three bytes of
// U+FFFD.
TEST(PathToTextTest, ReplacesInvalidBytes) {
  EXPECT_EQ(path_to_text("/home/j\xc3\xb6rg/a b"), "/home/j\xc3\xb6rg/a b");
  EXPECT_EQ(path_to_text("/tmp/\xff"
                         "x"),
            "/tmp/\xef\xbf\xbdx");
}

}  // namespace
}  // namespace talvero::bootwell
