/*
 * Pins down the byte plans, the interpolation between their ceilings and the exact JSON text of an
 * update. The expected numbers follow from the plans in download_plan, so changing a segment there
 * means working them out again.
 */
#include "talvero/bootwell/progress/progress.h"

#include <gtest/gtest.h>

namespace talvero::bootwell {
namespace {

TEST(DownloadPlan, TotalsOfThePackages) {
  EXPECT_EQ(plan_total(download_plan("cpu")), 2517000000u);
  EXPECT_EQ(plan_total(download_plan("nvidia-gpu")), 4367000000u);
  EXPECT_TRUE(download_plan("other").empty());
}

TEST(OverallBytes, PercentToCeilingAndBytes) {
  struct Case {
    const char* profile;
    uint8_t percent;
    uint8_t ceiling;
    uint64_t done;
  };
  // Worked for cpu at 50: 85000000 bytes up to 25 percent plus 25/73 of 2432000000, rounded down,
  // is 917876712. At 99 the last segment answers, at 255 the walk runs past all segments; both
  // give ceiling 100 and the total.
  const Case cases[] = {
      {"cpu", 0, 1, 0},
      {"cpu", 2, 2, 48000000},
      {"cpu", 10, 25, 60869565},
      {"cpu", 25, 25, 85000000},  // a ceiling belongs to its own segment
      {"cpu", 50, 98, 917876712},
      {"cpu", 98, 98, 2517000000},
      {"cpu", 99, 100, 2517000000},
      {"cpu", 255, 100, 2517000000},
      {"nvidia-gpu", 30, 63, 1254295081},
      {"nvidia-gpu", 64, 67, 2712000000},
      {"nvidia-gpu", 83, 98, 3618451612},
      {"nvidia-gpu", 255, 100, 4367000000},
      {"unknown", 50, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.percent));
    DownloadPlan plan = download_plan(c.profile);
    OverallBytes o = overall_bytes(plan, plan_total(plan), c.percent);
    EXPECT_EQ(o.percent_ceiling, c.ceiling);
    EXPECT_EQ(o.done, c.done);
  }
}

TEST(OverallBytes, ZeroWidthSegmentDividesByOne) {
  // At 10 the first segment already reaches the percent, so the 50 bytes of the second, which ends
  // at the same ceiling, are not counted.
  DownloadPlan plan = {{10, 100}, {10, 50}, {20, 0}};
  EXPECT_EQ(overall_bytes(plan, 150, 10).done, 100u);
  // Start and end are both 0 here, so the division would be by 0 without the substitute span of 1.
  DownloadPlan repeated_start = {{0, 100}};
  EXPECT_EQ(overall_bytes(repeated_start, 100, 0).done, 0u);
}

TEST(ProgressUpdateJson, SortedKeysAndNulls) {
  ProgressUpdate u = progress_update("download", "Lädt", 3, std::nullopt);
  EXPECT_EQ(to_compact_json(progress_update_json(u)),
            R"({"bytesDone":null,"bytesTotal":null,"detail":null,"downloadCount":null,)"
            R"("downloadIndex":null,"message":"Lädt","overallBytesDone":null,)"
            R"("overallBytesTotal":null,"percent":3,"percentCeiling":null,"stage":"download"})");
  u.bytes_done = 5;
  u.bytes_total = 10;
  u.detail = "d";
  u.download_index = 1;
  u.download_count = 2;
  u.percent_ceiling = 25;
  u.overall_bytes_done = 7;
  u.overall_bytes_total = 9;
  EXPECT_EQ(to_compact_json(progress_update_json(u)),
            R"({"bytesDone":5,"bytesTotal":10,"detail":"d","downloadCount":2,)"
            R"("downloadIndex":1,"message":"Lädt","overallBytesDone":7,)"
            R"("overallBytesTotal":9,"percent":3,"percentCeiling":25,"stage":"download"})");
}

}  // namespace
}  // namespace talvero::bootwell
