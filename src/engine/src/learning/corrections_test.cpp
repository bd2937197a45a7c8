/*
 * Exercises the correction log through real files under a DataRoot: the exact bytes appended, the
 * lines a read keeps or drops, and the error text of failures. A directory or a link to itself
 * takes the log's place to force those failures.
 */
#include "talvero/engine/learning/corrections.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "learning_test_env.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using testing::DataRoot;

TEST(CorrectionLogTest, AppendsOneSortedLinePerCorrection) {
  DataRoot root;
  ASSERT_TRUE(log_correction("Kubernetis läuft", "Kubernetes läuft \"gut\"", root.clock()).ok());
  // 61 seconds carry into the minute, so 05:06:07 becomes 05:07:08 in the second line.
  root.clock().advance(std::chrono::seconds(61));
  ASSERT_TRUE(log_correction("a", "b\n", root.clock()).ok());
  EXPECT_EQ(root.read_corrections(),
            "{\"corrected\":\"Kubernetes läuft \\\"gut\\\"\",\"original\":\"Kubernetis läuft\","
            "\"ts\":\"2025-03-04T05:06:07Z\"}\n"
            "{\"corrected\":\"b\\n\",\"original\":\"a\",\"ts\":\"2025-03-04T05:07:08Z\"}\n");
}

TEST(CorrectionLogTest, AFailedAppendIsTheErrorsTextForm) {
  DataRoot root;
  fs::create_directories(root.corrections());
  auto logged = log_correction("a", "b");
  ASSERT_FALSE(logged.ok());
  EXPECT_EQ(logged.error(), "io: Is a directory");
}

TEST(CorrectionLogTest, ReadsToleratingBadLines) {
  DataRoot root;
  // Records 1, 2 and 8 survive. 0 follows a byte order mark, 3 lacks a member, 4 has a number for
  // a string, 5 repeats a key, 7 holds a byte that is not UTF-8, and 9 is cut off.
  root.write_corrections(
      "\xEF\xBB\xBF{\"ts\":\"0\",\"original\":\"bom\",\"corrected\":\"skipped\"}\n"
      "{\"ts\":\"1\",\"original\":\"a\",\"corrected\":\"b\"}\r\n"
      "\n"
      "   \t\n"
      "  {\"corrected\":\"d\",\"extra\":[1],\"original\":\"c\",\"ts\":\"2\"}  \n"
      "{\"ts\":\"3\",\"original\":\"no corrected\"}\n"
      "{\"ts\":\"4\",\"original\":\"x\",\"corrected\":5}\n"
      "{\"ts\":\"5\",\"original\":\"x\",\"corrected\":\"y\",\"ts\":\"6\"}\n"
      "{\"ts\":\"7\",\"original\":\"\xFF\",\"corrected\":\"y\"}\n"
      "not json\n"
      "{\"ts\":\"8\",\"original\":\"e\",\"corrected\":\"f\"}\n"
      "{\"ts\":\"9\",\"original\":\"half");
  auto read = read_corrections(root.corrections());
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, (std::vector<RawCorrection>{{"1", "a", "b"}, {"2", "c", "d"}, {"8", "e", "f"}}));
}

TEST(CorrectionLogTest, MissingIsEmptyButUnreadableIsAnError) {
  DataRoot root;
  auto missing = read_corrections(root.corrections());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  fs::create_directories(root.corrections().parent_path());
  // stat follows the link back to itself and fails with ELOOP, which is not one of the two codes
  // treated as a missing file.
  fs::create_symlink(root.corrections().filename(), root.corrections());
  auto looped = read_corrections(root.corrections());
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().text(), "io: Too many levels of symbolic links");
}

TEST(CorrectionsLoadTest, AnswersTheLinesOrTheErrorObject) {
  DataRoot root;
  EXPECT_EQ(*corrections_load(), Json::array());
  root.write_corrections("{\"corrected\":\"b\",\"original\":\"a\",\"ts\":\"1\"}\n");
  // The answer keeps ts, original, corrected in that order, unlike the sorted line in the file.
  EXPECT_EQ(to_compact_json(*corrections_load()), R"([{"ts":"1","original":"a","corrected":"b"}])");

  fs::remove(root.corrections());
  // stat succeeds on a directory, so this failure comes from reading the content.
  fs::create_directories(root.corrections());
  auto failed = corrections_load();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(to_compact_json(failed.error()), R"({"kind":"Io","message":"Is a directory"})");
}

}  // namespace
}  // namespace talvero::engine
