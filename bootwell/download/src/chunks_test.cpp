// The files beside a download's target: their names, the resume plan, the join and the
// clean-up.
#include "talvero/bootwell/download/chunks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "talvero/common/testing.h"
#include "talvero/common/text.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t kPart = 33554432;

void sized_file(const fs::path& path, uint64_t size) {
  testutil::write_file(path, "");
  fs::resize_file(path, size);
}

TEST(ChunkNames, ExtensionIsReplacedAfterTheLastDot) {
  struct Case {
    const char* name;
    const char* joined;
  } cases[] = {
      {"/d/uv.zip", "/d/uv.assembling"},     {"/d/uv.tar.gz", "/d/uv.tar.assembling"},
      {"/d/uv", "/d/uv.assembling"},         {"/d/.profile", "/d/.profile.assembling"},
      {"/d.x/file", "/d.x/file.assembling"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_extension(c.name, "assembling"), c.joined);
  EXPECT_EQ(replace_extension("/d/uv.tar.gz", "download"), "/d/uv.tar.download");
  EXPECT_EQ(chunk_path("/d/uv.tar.gz", 0), "/d/uv.tar.gz.chunk000");
  EXPECT_EQ(chunk_path("/d/w.whl", 1234), "/d/w.whl.chunk1234");
}

TEST(PlanChunks, PartsAreSkippedResumedOrRefetchedBySize) {
  testutil::TempDir dir;
  fs::path target = dir / "w.whl";
  // 100,000,000 bytes: three parts, the last one of 32,891,136 bytes.
  auto fresh = plan_chunks(target, 100000000, kPart);
  ASSERT_TRUE(fresh.ok());
  EXPECT_THAT(*fresh, ElementsAre(ChunkJob{0, 0, 33554431, 0}, ChunkJob{1, 33554432, 67108863, 0},
                                  ChunkJob{2, 67108864, 99999999, 0}));

  sized_file(chunk_path(target, 0), kPart);         // complete
  sized_file(chunk_path(target, 1), 1000);          // short
  sized_file(chunk_path(target, 2), 32891136 + 1);  // oversized
  sized_file(chunk_path(target, 7), 5);             // beyond the file: left alone
  auto plan = plan_chunks(target, 100000000, kPart);
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(*plan, ElementsAre(ChunkJob{1, 33554432, 67108863, 1000},
                                 ChunkJob{2, 67108864, 99999999, 0}));
  EXPECT_FALSE(fs::exists(chunk_path(target, 2)));
  EXPECT_TRUE(fs::exists(chunk_path(target, 7)));

  // A part that cannot be looked at fails the plan.
  fs::create_directories(dir / "locked");
  fs::path hidden = dir / "locked" / "w.whl";
  fs::permissions(dir / "locked", fs::perms::none);
  if (::access((dir / "locked").c_str(), R_OK) != 0) {
    auto failed = plan_chunks(hidden, 100, kPart);
    EXPECT_FALSE(failed.ok());
  }
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(AssembleChunks, JoinsPartsInOrderAndRefusesAPartOfTheWrongSize) {
  testutil::TempDir dir;
  fs::path target = dir / "f.bin";
  testutil::write_file(chunk_path(target, 0), "abcd");
  testutil::write_file(chunk_path(target, 1), "efgh");
  testutil::write_file(chunk_path(target, 2), "ij");
  testutil::write_file(target, "old");
  ASSERT_TRUE(assemble_chunks(target, 10, 4, std::nullopt).ok());
  EXPECT_EQ(testutil::read_file(target), "abcdefghij");
  EXPECT_FALSE(fs::exists(chunk_path(target, 0)));
  EXPECT_FALSE(fs::exists(dir / "f.assembling"));

  // A part that shrank since the plan would shift every byte after it.
  testutil::write_file(chunk_path(target, 0), "abcd");
  testutil::write_file(chunk_path(target, 1), "efg");
  testutil::write_file(chunk_path(target, 2), "ij");
  auto r = assemble_chunks(target, 10, 4, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Teil 2 ist unvollstaendig (3/4 Bytes).");
  EXPECT_EQ(testutil::read_file(target), "abcdefghij");

  // A missing part.
  fs::remove(chunk_path(target, 1));
  EXPECT_EQ(assemble_chunks(target, 10, 4, std::nullopt).error().kind, DownloadErrorKind::kIo);
}

TEST(AssembleChunks, TheDigestIsCheckedBeforeTheTargetIsReplaced) {
  testutil::TempDir dir;
  fs::path target = dir / "f.bin";
  testutil::write_file(target, "old");
  testutil::write_file(chunk_path(target, 0), "abc");
  // SHA-256 of "abc".
  const std::string abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  auto wrong = assemble_chunks(target, 3, 4, std::string(64, '0'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, DownloadErrorKind::kDigestMismatch);
  EXPECT_THAT(wrong.error().text(), HasSubstr("erhalten " + text::ascii_lower(abc)));
  EXPECT_EQ(testutil::read_file(target), "old");
  EXPECT_FALSE(fs::exists(chunk_path(target, 0)));
  EXPECT_FALSE(fs::exists(dir / "f.assembling"));

  testutil::write_file(chunk_path(target, 0), "abc");
  ASSERT_TRUE(assemble_chunks(target, 3, 4, abc).ok());
  EXPECT_EQ(testutil::read_file(target), "abc");
}

TEST(RemoveChunkFiles, RemovesEveryRegularFileWithThePrefix) {
  testutil::TempDir dir;
  fs::path target = dir / "w.whl";
  for (const char* name : {"w.whl.chunk000", "w.whl.chunk12", "w.whl.chunkinfo", "w.whl.chunkX",
                           "w.whl", "w.whl.chun", "x.whl.chunk000"}) {
    testutil::write_file(dir / name, "x");
  }
  fs::create_directories(dir / "w.whl.chunk001");
  fs::create_symlink(dir / "w.whl", dir / "w.whl.chunk002");
  ASSERT_TRUE(remove_chunk_files(target).ok());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("w.whl", "w.whl.chun", "w.whl.chunk001", "w.whl.chunk002",
                                "x.whl.chunk000"));
}

TEST(AdoptChunks, PartsOfAnotherVersionOrOfNoRecordAreDiscarded) {
  testutil::TempDir dir;
  fs::path target = dir / "w.whl";
  struct Case {
    std::optional<std::string> recorded;
    bool kept;
  } cases[] = {{"etag \"a\"\ntotal 9\n", true},
               {"etag \"b\"\ntotal 9\n", false},
               {"etag \"a\"\ntotal 10\n", false},
               {std::nullopt, false}};
  for (const Case& c : cases) {
    testutil::write_file(chunk_path(target, 0), "part");
    if (c.recorded) {
      testutil::write_file(chunk_info_path(target), *c.recorded);
    } else {
      fs::remove(chunk_info_path(target));
    }
    ASSERT_TRUE(adopt_chunks(target, "etag \"a\"\ntotal 9\n").ok());
    EXPECT_EQ(fs::exists(chunk_path(target, 0)), c.kept) << c.recorded.value_or("none");
    EXPECT_EQ(testutil::read_file(chunk_info_path(target)), "etag \"a\"\ntotal 9\n");
  }
}

}  // namespace
}  // namespace talvero::bootwell
