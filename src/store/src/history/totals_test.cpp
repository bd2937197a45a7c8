/*
 * Pins down which totals files are read, which are refused, and what each caller makes of a
 * refusal. The reading and saving tests work on a file in a temporary folder. The tests of
 * `load_total_stats` and `statistik_gesamt` set up a data root instead, because those two find
 * their file through `totals_path`. Output is compared as text, so a changed member order or
 * number format fails here.
 */
#include "talvero/store/totals.h"

#include <gtest/gtest.h>

#include <limits>

#include "store_test_env.h"
#include "talvero/store/paths.h"

namespace talvero::store {
namespace {

using talvero::testutil::read_file;
using talvero::testutil::TempDir;
using talvero::testutil::write_file;

TEST(TotalsTest, ReadsTheFileLeniently) {
  struct Case {
    const char* content;
    Gesamtzahlen want;
  };
  // Absent members stay zero, repeated byte-order marks are skipped, the integer 12 is taken as
  // 12.0 seconds, and an unknown member is ignored whatever its value.
  const Case cases[] = {
      {R"({"diktate": 5})", {5, 0, 0.0, 0, ""}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       R"({"diktate": 1, "woerter": 2, "sprechsekunden": 12, "tage": 3, "gezaehlt_bis": "x"})",
       {1, 2, 12.0, 3, "x"}},
      {R"({"sprechsekunden": 12.5, "neu": [1, 2]})", {0, 0, 12.5, 0, ""}},
      {"{}", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "t.json", c.content);
    auto r = read_total_stats(dir / "t.json");
    ASSERT_TRUE(r.ok()) << c.content << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.content;
  }
}

// Each of these is a damaged file: reported, never read as zero by the roll-up.
TEST(TotalsTest, DamagedFileIsAnError) {
  // The first five hold a value of the wrong type; the others are a key given twice, text after
  // the object, an array, an empty file and an object that never closes.
  const char* cases[] = {
      R"({"diktate": -1})",
      R"({"woerter": 1.5})",
      R"({"tage": "3"})",
      R"({"sprechsekunden": null})",
      R"({"gezaehlt_bis": 20250101})",
      R"({"diktate": 1, "diktate": 2})",
      R"({"diktate": 1} x)",
      R"([1, 2])",
      "",
      "{\"diktate\": 1",
  };
  TempDir dir;
  for (const char* content : cases) {
    write_file(dir / "t.json", content);
    auto r = read_total_stats(dir / "t.json");
    ASSERT_FALSE(r.ok()) << content;
    EXPECT_EQ(r.error().kind, DataFileError::Kind::kParse) << content;
  }
}

TEST(TotalsTest, LoadReadsEveryFailureAsZero) {
  testutil::DataRootEnv env;
  // No totals file has been written yet, so this is the absent file; the next write makes it a
  // damaged one.
  EXPECT_EQ(load_total_stats(), Gesamtzahlen{});
  write_file(totals_path(), R"({"diktate": -1})");
  EXPECT_EQ(load_total_stats(), Gesamtzahlen{});
  write_file(totals_path(), R"({"diktate": 7})");
  EXPECT_EQ(load_total_stats().diktate, 7u);
}

TEST(TotalsTest, SavesPrettyInFixedOrder) {
  TempDir dir;
  // Nothing has made the folder `config` in the new temporary folder, so saving has to create it.
  ASSERT_TRUE(save_total_stats(dir / "config/t.json", {3, 3, 0.0, 2, "2025-01-10"}).ok());
  EXPECT_EQ(read_file(dir / "config/t.json"),
            "{\n  \"diktate\": 3,\n  \"woerter\": 3,\n  \"sprechsekunden\": 0.0,\n  \"tage\": 2,\n"
            "  \"gezaehlt_bis\": \"2025-01-10\"\n}\n");
  auto back = read_total_stats(dir / "config/t.json");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (Gesamtzahlen{3, 3, 0.0, 2, "2025-01-10"}));
}

TEST(TotalsTest, RefusesToWriteANonFiniteSum) {
  TempDir dir;
  ASSERT_TRUE(save_total_stats(dir / "t.json", {1, 1, 2.5, 1, "2025-01-01"}).ok());
  for (double bad :
       {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto r = save_total_stats(dir / "t.json", {2, 2, bad, 2, "2025-01-02"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DataFileError::Kind::kParse);
    // The refused save must leave the earlier record in place, still with its 2.5 seconds.
    EXPECT_EQ(read_total_stats(dir / "t.json").value().sprechsekunden, 2.5);
  }
}

TEST(TotalsTest, StatistikGesamtAnswersTheRecordInOrder) {
  testutil::DataRootEnv env;
  EXPECT_EQ(to_compact_json(statistik_gesamt().value()),
            R"({"diktate":0,"woerter":0,"sprechsekunden":0.0,"tage":0,"gezaehlt_bis":""})");
  // The file has its members in another order and lacks three of them; the answer keeps the fixed
  // order and fills in the defaults.
  write_file(totals_path(), R"({"gezaehlt_bis": "2025-01-10", "tage": 4})");
  EXPECT_EQ(to_compact_json(statistik_gesamt().value()),
            R"({"diktate":0,"woerter":0,"sprechsekunden":0.0,"tage":4,)"
            R"("gezaehlt_bis":"2025-01-10"})");
}

// Zeros would read as "nothing dictated yet"; an unreadable file must say so instead.
TEST(TotalsTest, StatistikGesamtAnswersTheErrorOfATotalsFileItCannotRead) {
  testutil::DataRootEnv env;
  write_file(totals_path(), R"({"tage": 4, "tage": 5})");
  // The same file through `load_total_stats` would give zeros; here the key given twice has to
  // surface.
  auto duplicate = statistik_gesamt();
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error()["kind"], "Parse");

  std::filesystem::remove(totals_path());
  std::filesystem::create_directories(totals_path());  // exists, but reading it fails
  auto unreadable = statistik_gesamt();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error()["kind"], "Io");
}

}  // namespace
}  // namespace talvero::store
