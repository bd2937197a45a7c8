// The files beside a download's target: their names, the resume plan and its record, the data
// file, its move into place and the clean-up.
#include "talvero/bootwell/download/chunks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "talvero/common/testing.h"
#include "talvero/common/text.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t kPart = 33554432;

// Resizing an empty file gives it the size without writing the bytes, so the 100 MB cases stay
// cheap.
void sized_file(const fs::path& path, uint64_t size) {
  testutil::write_file(path, "");
  fs::resize_file(path, size);
}

// The cases cover a name with two dots, one without a dot, a leading dot that starts no extension,
// and a dot in the folder, which must not be taken for the file's. The three file names beside the
// target, by contrast, append to the full name, so "uv.zip" and "uv.tar" would not share their
// parts.
TEST(ChunkNames, ExtensionIsReplacedAfterTheLastDot) {
  struct Case {
    const char* name;
    const char* replaced;
  } cases[] = {
      {"/d/uv.zip", "/d/uv.download"},     {"/d/uv.tar.gz", "/d/uv.tar.download"},
      {"/d/uv", "/d/uv.download"},         {"/d/.profile", "/d/.profile.download"},
      {"/d.x/file", "/d.x/file.download"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_extension(c.name, "download"), c.replaced);
  EXPECT_EQ(chunk_data_path("/d/uv.tar.gz"), "/d/uv.tar.gz.chunkdata");
  EXPECT_EQ(chunk_done_path("/d/w.whl"), "/d/w.whl.chunkdone");
  EXPECT_EQ(chunk_info_path("/d/w.whl"), "/d/w.whl.chunkinfo");
}

TEST(PlanChunks, PartsResumeWhereTheRecordSaysTheyStopped) {
  testutil::TempDir dir;
  fs::path target = dir / "w.whl";
  // 100,000,000 bytes: three parts, the last one of 32,891,136 bytes.
  const std::vector<ChunkJob> all = {ChunkJob{0, 0, 33554431, 0},
                                     ChunkJob{1, 33554432, 67108863, 0},
                                     ChunkJob{2, 67108864, 99999999, 0}};
  // Nothing lies beside the target yet, so each part starts with no bytes held.
  auto fresh = plan_chunks(target, 100000000, kPart);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, all);

  // Part 0 complete, part 1 short, part 2 counted past its end (refetched whole), and a count
  // for a part the file does not have.
  const std::string record = "0 33554432\n1 1000\n2 32891137\n7 5\n";
  // An empty data_size or record means that the file is absent. Only the first case may resume;
  // the others must give the same plan as a fresh start, whatever the record claims.
  struct Case {
    const char* name;
    std::optional<uint64_t> data_size;
    std::optional<std::string> record;
    std::vector<ChunkJob> plan;
  } cases[] = {
      {"record and data file",
       100000000,
       record,
       {ChunkJob{1, 33554432, 67108863, 1000}, ChunkJob{2, 67108864, 99999999, 0}}},
      {"no data file", std::nullopt, record, all},
      {"a data file of another size", 99999999, record, all},
      {"no record", 100000000, std::nullopt, all},
      {"a record that does not read", 100000000, "0 33554432\n1 x\n", all},
  };
  for (const Case& c : cases) {
    // Both files are cleared before each case, so that none inherits the state of the one before.
    fs::remove(chunk_data_path(target));
    fs::remove(chunk_done_path(target));
    if (c.data_size) sized_file(chunk_data_path(target), *c.data_size);
    if (c.record) testutil::write_file(chunk_done_path(target), *c.record);
    auto plan = plan_chunks(target, 100000000, kPart);
    ASSERT_TRUE(plan.ok()) << c.name;
    EXPECT_EQ(*plan, c.plan) << c.name;
  }

  // A record that cannot be read fails the plan.
  fs::remove(chunk_done_path(target));
  // A folder in the record's place fails to read with an error other than ENOENT. The full-size
  // data file of the last case is still there, and it has to be: without it plan_chunks would not
  // look at the record at all.
  fs::create_directories(chunk_done_path(target));
  EXPECT_FALSE(plan_chunks(target, 100000000, kPart).ok());
}

// Checks that writer and reader of the record agree. For 10 bytes in parts of 4, the counts 4, 0,
// 1 mean that part 0 is complete and drops out of the plan, part 1 has no line and starts at 0,
// and part 2 (bytes 8 and 9) has one byte left.
TEST(RecordChunks, WhatIsRecordedIsWhatThePlanResumes) {
  testutil::TempDir dir;
  fs::path target = dir / "f.bin";
  // The counts are used only beside a data file of exactly the total size.
  sized_file(chunk_data_path(target), 10);
  ASSERT_TRUE(record_chunks(target, {4, 0, 1}).ok());
  EXPECT_EQ(testutil::read_file(chunk_done_path(target)), "0 4\n2 1\n");
  auto plan = plan_chunks(target, 10, 4);
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(*plan, ElementsAre(ChunkJob{1, 4, 7, 0}, ChunkJob{2, 8, 9, 1}));
}

// Reopening must not disturb a resumable file, while a size mismatch must leave neither old bytes
// nor old counts: "abcdefghij" opened for 12 bytes becomes twelve zeros, not ten letters and two
// zeros.
TEST(OpenChunkData, TheFileHasTheFullSizeAndAFileOfAnotherSizeStartsAnew) {
  testutil::TempDir dir;
  fs::path target = dir / "f.bin";
  // A data file of the right size keeps its bytes and its record.
  testutil::write_file(chunk_data_path(target), "abcdefghij");
  testutil::write_file(chunk_done_path(target), "0 4\n");
  ASSERT_TRUE(open_chunk_data(target, 10).ok());
  EXPECT_EQ(testutil::read_file(chunk_data_path(target)), "abcdefghij");
  EXPECT_TRUE(fs::exists(chunk_done_path(target)));

  // Another size: the record goes, and the file is the full size of zeros.
  auto reopened = open_chunk_data(target, 12);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(testutil::read_file(chunk_data_path(target)), std::string(12, '\0'));
  EXPECT_FALSE(fs::exists(chunk_done_path(target)));
}

// Goes through a short file, a wrong digest and a good one. The target starts as "old" and must
// stay so through both failures, as only the rename may change it.
TEST(FinishChunks, TheDataFileGoesIntoPlaceOnlyWholeAndWithItsDigest) {
  testutil::TempDir dir;
  fs::path target = dir / "f.bin";
  // SHA-256 of "abc".
  const std::string abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  testutil::write_file(target, "old");

  testutil::write_file(chunk_data_path(target), "ab");
  auto short_file = finish_chunks(target, 3, std::nullopt);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().kind, DownloadErrorKind::kUnexpectedEnd);
  EXPECT_EQ(testutil::read_file(target), "old");

  testutil::write_file(chunk_data_path(target), "abc");
  testutil::write_file(chunk_done_path(target), "0 3\n");
  auto wrong = finish_chunks(target, 3, std::string(64, '0'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, DownloadErrorKind::kDigestMismatch);
  // The computed digest appears in lower case, while the expected one above is in upper case and
  // is still accepted further down, so the comparison ignores case.
  EXPECT_THAT(wrong.error().text(), HasSubstr("erhalten " + text::ascii_lower(abc)));
  EXPECT_EQ(testutil::read_file(target), "old");
  // After a mismatch nothing may stay to resume from, so the good case below has to write its
  // files again.
  EXPECT_FALSE(fs::exists(chunk_data_path(target)));
  EXPECT_FALSE(fs::exists(chunk_done_path(target)));

  testutil::write_file(chunk_data_path(target), "abc");
  testutil::write_file(chunk_done_path(target), "0 3\n");
  ASSERT_TRUE(finish_chunks(target, 3, abc).ok());
  EXPECT_EQ(testutil::read_file(target), "abc");
  EXPECT_FALSE(fs::exists(chunk_data_path(target)));
  EXPECT_FALSE(fs::exists(chunk_done_path(target)));
}

// The suffix after ".chunk" does not matter, so "chunkX" goes too. "w.whl.chun" misses the prefix
// by one letter and "x.whl.chunk000" belongs to another target; both must stay.
TEST(RemoveChunkFiles, RemovesEveryRegularFileWithThePrefix) {
  testutil::TempDir dir;
  fs::path target = dir / "w.whl";
  for (const char* name : {"w.whl.chunk000", "w.whl.chunk12", "w.whl.chunkinfo", "w.whl.chunkX",
                           "w.whl", "w.whl.chun", "x.whl.chunk000"}) {
    testutil::write_file(dir / name, "x");
  }
  // The folder and the link carry matching names but must survive. The link points to an existing
  // regular file, so a check that only followed links would delete it.
  fs::create_directories(dir / "w.whl.chunk001");
  fs::create_symlink(dir / "w.whl", dir / "w.whl.chunk002");
  ASSERT_TRUE(remove_chunk_files(target).ok());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("w.whl", "w.whl.chun", "w.whl.chunk001", "w.whl.chunk002",
                                "x.whl.chunk000"));
}

// The record must match as a whole: another tag, the same tag with another total, and no record at
// all each discard the parts.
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
    // Written for each case, as the one before may have removed it.
    testutil::write_file(chunk_data_path(target), "part");
    if (c.recorded) {
      testutil::write_file(chunk_info_path(target), *c.recorded);
    } else {
      fs::remove(chunk_info_path(target));
    }
    ASSERT_TRUE(adopt_chunks(target, "etag \"a\"\ntotal 9\n").ok());
    EXPECT_EQ(fs::exists(chunk_data_path(target)), c.kept) << c.recorded.value_or("none");
    // Whether the parts were kept or dropped, the record must name the wanted version afterwards,
    // or the next attempt would discard good parts.
    EXPECT_EQ(testutil::read_file(chunk_info_path(target)), "etag \"a\"\ntotal 9\n");
  }
}

}  // namespace
}  // namespace talvero::bootwell
