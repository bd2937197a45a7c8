/*
 * Pins the two JSON forms, the reading rules and the handling of latest-install.json. Three
 * builders supply fixed records; the form tests compare them with literal text and read them back.
 * The rule tests start from a valid report, change one thing per row and ask whether it still
 * parses. The file tests work in temporary folders and check the content afterwards, after a plain
 * write, a conditional replacement and two writers racing each other.
 */
#include "talvero/bootwell/report/install_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "talvero/common/testing.h"

namespace talvero::bootwell {
namespace {

// A run that ended before any step. Stage, progress, duration and the byte counts are left at
// their defaults, so the expected texts also pin how defaults are written: "start", 0, null and an
// empty list.
InstallSnapshot refused_run() {
  InstallSnapshot s;
  s.run_id = "00112233445566778899aabbccddeeff";
  s.package = "cpu";
  s.status = InstallStatus::kFailed;
  s.started_at_unix_seconds = 1700000000;
  s.updated_at_unix_seconds = 1700000000;
  s.error = "Auf deinem PC ist zu wenig Speicherplatz frei.";
  return s;
}

// A run in the middle of a download. The times agree with each other: 1700000090 - 1700000000
// gives the duration of 90, and the closed first step lasts 30 seconds. One byte count is set and
// the other not, one step is closed and the other open, so values and nulls both appear. "Größe"
// brings in non-ASCII text.
InstallSnapshot running_run() {
  InstallSnapshot s;
  s.run_id = "ffeeddccbbaa99887766554433221100";
  s.package = "nvidia-gpu";
  s.status = InstallStatus::kRunning;
  s.stage = "download";
  s.progress_percent = 42;
  s.started_at_unix_seconds = 1700000000;
  s.updated_at_unix_seconds = 1700000090;
  s.duration_seconds = 90;
  s.bytes_downloaded = 1024;
  s.steps = {{"runtime", "Python wird eingerichtet.", 1700000000, 1700000030, 30},
             {"download", "Pakete werden geladen: Größe", 1700000030, std::nullopt, std::nullopt}};
  return s;
}

// Some optional fields are set and others left empty. The RAM size, 17179869184, is 2^34 and would
// not survive a 32-bit field.
DeviceProfile device() {
  DeviceProfile d;
  d.windows_version = "Debian GNU/Linux 12";
  d.architecture = "x86_64";
  d.cpu_name = "Test CPU";
  d.cpu_logical_cores = 8;
  d.total_ram_bytes = 17179869184u;
  d.gpu_names = {"GPU A", "GPU B"};
  d.talvero_version = "0.1.93";
  d.setup_version = "0.1.93";
  return d;
}

// Compared as whole text, which fixes key order, indentation, null for absent values and [] for no
// steps. The literal ends right at the closing brace, so a line feed at the end would fail too.
TEST(InstallReportForms, FileFormByteForByte) {
  EXPECT_EQ(install_snapshot_file_form(refused_run()), R"({
  "schemaVersion": 1,
  "runId": "00112233445566778899aabbccddeeff",
  "package": "cpu",
  "status": "failed",
  "stage": "start",
  "progressPercent": 0,
  "startedAtUnixSeconds": 1700000000,
  "updatedAtUnixSeconds": 1700000000,
  "durationSeconds": 0,
  "bytesDownloaded": null,
  "bytesTotal": null,
  "error": "Auf deinem PC ist zu wenig Speicherplatz frei.",
  "steps": []
})");
  // Adds what the first record lacks: filled steps, and "ö" and "ß" written raw instead of as
  // escapes.
  EXPECT_EQ(install_snapshot_file_form(running_run()), R"({
  "schemaVersion": 1,
  "runId": "ffeeddccbbaa99887766554433221100",
  "package": "nvidia-gpu",
  "status": "running",
  "stage": "download",
  "progressPercent": 42,
  "startedAtUnixSeconds": 1700000000,
  "updatedAtUnixSeconds": 1700000090,
  "durationSeconds": 90,
  "bytesDownloaded": 1024,
  "bytesTotal": null,
  "error": null,
  "steps": [
    {
      "stage": "runtime",
      "message": "Python wird eingerichtet.",
      "enteredAtUnixSeconds": 1700000000,
      "finishedAtUnixSeconds": 1700000030,
      "durationSeconds": 30
    },
    {
      "stage": "download",
      "message": "Pakete werden geladen: Größe",
      "enteredAtUnixSeconds": 1700000030,
      "finishedAtUnixSeconds": null,
      "durationSeconds": null
    }
  ]
})");
}

TEST(InstallReportForms, UploadFormIsCompactWithDeviceBeforeSteps) {
  InstallSnapshot s = refused_run();
  // Without a device the key is absent, and "steps" follows "error" directly.
  EXPECT_EQ(install_snapshot_upload_form(s),
            R"({"schemaVersion":1,"runId":"00112233445566778899aabbccddeeff","package":"cpu",)"
            R"("status":"failed","stage":"start","progressPercent":0,)"
            R"("startedAtUnixSeconds":1700000000,"updatedAtUnixSeconds":1700000000,)"
            R"("durationSeconds":0,"bytesDownloaded":null,"bytesTotal":null,)"
            R"("error":"Auf deinem PC ist zu wenig Speicherplatz frei.","steps":[]})");
  s.device = device();
  std::string with_device = install_snapshot_upload_form(s);
  // The fragment runs from "error" through the device to "steps" without a gap, so finding it
  // proves both the place of the device and the order of its keys.
  EXPECT_NE(
      with_device.find(R"("error":"Auf deinem PC ist zu wenig Speicherplatz frei.","device":{)"
                       R"("windowsVersion":"Debian GNU/Linux 12","windowsRelease":null,)"
                       R"("windowsEdition":null,"windowsBuild":null,"architecture":"x86_64",)"
                       R"("cpuName":"Test CPU","cpuLogicalCores":8,"totalRamBytes":17179869184,)"
                       R"("gpuNames":["GPU A","GPU B"],"gpuMemoryBytes":null,"freeDiskBytes":null,)"
                       R"("talveroVersion":"0.1.93","setupVersion":"0.1.93"},"steps":[]})"),
      std::string::npos)
      << with_device;
}

// Three records in two forms make six round trips. Equality covers every member, so a field that
// is written but not read back, or the reverse, shows up here when its value is not the default.
TEST(InstallReportForms, EveryFormReadsBackToTheSameRecord) {
  InstallSnapshot with_device = running_run();
  with_device.device = device();
  for (const InstallSnapshot& s : {refused_run(), running_run(), with_device}) {
    for (const std::string& text :
         {install_snapshot_file_form(s), install_snapshot_upload_form(s)}) {
      auto back = parse_install_snapshot(text);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, s);
    }
  }
}

// The reading rules, as edits of a valid report.
TEST(InstallReportReading, Rules) {
  // The base carries a device and two steps, so that the edits below have something to change at
  // each level.
  const Json base = install_snapshot_json([] {
    InstallSnapshot s = running_run();
    s.device = device();
    return s;
  }());
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool readable;
    // Only for readable rows where it matters what was read; left out, it is null and skipped.
    std::function<void(const InstallSnapshot&)> check = nullptr;
  };
  // The numeric rows sit at the field limits: 255 fits schemaVersion, 256 does not. Of the runId
  // rows, the one with a query and the one in capitals are exactly 32 characters long, so only the
  // character test can refuse them, while the short one has 31 valid digits and fails on length
  // alone. Absence and null are accepted for optional values, yet a wrong type there is still an
  // error.
  const Case cases[] = {
      {"unchanged", [](Json&) {}, true},
      {"missing steps is an empty list", [](Json& j) { j.erase("steps"); }, true,
       [](const InstallSnapshot& s) { EXPECT_TRUE(s.steps.empty()); }},
      {"steps null", [](Json& j) { j["steps"] = nullptr; }, false},
      {"steps not a list", [](Json& j) { j["steps"] = Json::object(); }, false},
      {"missing device is none", [](Json& j) { j.erase("device"); }, true,
       [](const InstallSnapshot& s) { EXPECT_FALSE(s.device); }},
      {"null device is none", [](Json& j) { j["device"] = nullptr; }, true,
       [](const InstallSnapshot& s) { EXPECT_FALSE(s.device); }},
      {"bytesDownloaded missing", [](Json& j) { j.erase("bytesDownloaded"); }, true,
       [](const InstallSnapshot& s) { EXPECT_FALSE(s.bytes_downloaded); }},
      {"bytesDownloaded null", [](Json& j) { j["bytesDownloaded"] = nullptr; }, true,
       [](const InstallSnapshot& s) { EXPECT_FALSE(s.bytes_downloaded); }},
      {"error missing", [](Json& j) { j.erase("error"); }, true},
      {"step end missing", [](Json& j) { j["steps"][0].erase("finishedAtUnixSeconds"); }, true,
       [](const InstallSnapshot& s) { EXPECT_FALSE(s.steps[0].finished_at_unix_seconds); }},
      {"unknown keys everywhere",
       [](Json& j) {
         // One unknown key at each of the three levels, each with a different kind of value: a
         // list, a text and a null.
         j["extra"] = {1, 2};
         j["steps"][0]["extra"] = "x";
         j["device"]["extra"] = nullptr;
       },
       true},
      {"any schemaVersion", [](Json& j) { j["schemaVersion"] = 7; }, true,
       [](const InstallSnapshot& s) { EXPECT_EQ(s.schema_version, 7); }},
      {"schemaVersion 255", [](Json& j) { j["schemaVersion"] = 255; }, true},
      {"schemaVersion 256", [](Json& j) { j["schemaVersion"] = 256; }, false},
      {"progressPercent 300", [](Json& j) { j["progressPercent"] = 300; }, false},
      {"negative duration", [](Json& j) { j["durationSeconds"] = -1; }, false},
      {"fraction", [](Json& j) { j["startedAtUnixSeconds"] = 1.5; }, false},
      {"whole number written as fraction", [](Json& j) { j["updatedAtUnixSeconds"] = 2.0; }, false},
      {"negative step time", [](Json& j) { j["steps"][1]["enteredAtUnixSeconds"] = -5; }, false},
      {"status in other capitals", [](Json& j) { j["status"] = "Running"; }, false},
      {"status unknown", [](Json& j) { j["status"] = "done"; }, false},
      {"status interrupted", [](Json& j) { j["status"] = "interrupted"; }, true},
      {"required key missing", [](Json& j) { j.erase("runId"); }, false},
      // the run id names the upload: nothing but the form a run makes
      {"runId climbing out", [](Json& j) { j["runId"] = "../../../x/00112233445566778899aa"; },
       false},
      {"runId with a query", [](Json& j) { j["runId"] = "00112233445566778899aabbccddeef?"; },
       false},
      {"runId in capitals", [](Json& j) { j["runId"] = "00112233445566778899AABBCCDDEEFF"; },
       false},
      {"runId too short", [](Json& j) { j["runId"] = "00112233445566778899aabbccddeef"; }, false},
      {"runId empty", [](Json& j) { j["runId"] = ""; }, false},
      {"required key null", [](Json& j) { j["stage"] = nullptr; }, false},
      {"wrong type", [](Json& j) { j["package"] = 1; }, false},
      {"optional of wrong type", [](Json& j) { j["error"] = 3; }, false},
      {"step message missing", [](Json& j) { j["steps"][0].erase("message"); }, false},
      {"step not an object", [](Json& j) { j["steps"][0] = "step"; }, false},
      {"device architecture missing", [](Json& j) { j["device"].erase("architecture"); }, false},
      {"device gpuNames missing", [](Json& j) { j["device"].erase("gpuNames"); }, false},
      {"device gpu name not text", [](Json& j) { j["device"]["gpuNames"][0] = 1; }, false},
      {"device optional null", [](Json& j) { j["device"]["cpuName"] = nullptr; }, true,
       [](const InstallSnapshot& s) { EXPECT_FALSE(s.device->cpu_name); }},
      {"device not an object", [](Json& j) { j["device"] = "pc"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row edits its own copy, so no change leaks into the next.
    Json j = base;
    c.edit(j);
    // Goes through text, because the parser takes text. 2.0 is written with its fraction and so
    // reaches the parser as a floating-point number.
    auto r = parse_install_snapshot(to_pretty_json(j));
    // An assertion, since the check below needs a record; the first mismatch ends the test, and
    // the trace names the row.
    ASSERT_EQ(r.ok(), c.readable) << (r.ok() ? "" : r.error());
    if (r.ok() && c.check) c.check(*r);
  }
}

// Covers what an edited Json object cannot express: a key given twice, text around the object, and
// numbers written in a form the object would not keep.
TEST(InstallReportReading, TextRules) {
  const std::string valid = install_snapshot_upload_form(refused_run());
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = valid;
    // Changes the first occurrence only. `from` must be in the text: otherwise find gives npos and
    // replace throws.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // 18446744073709551615 is 2^64 - 1 and just fits; one more does not. 17e8 equals the 1700000000
  // it replaces, here in startedAtUnixSeconds, but the exponent makes it a floating-point number,
  // which is refused whatever its value.
  const Case cases[] = {
      {"white space after the object", valid + " \n\t\r\n", true},
      {"text after the object", valid + "x", false},
      {"a second object", valid + "{}", false},
      {"duplicate key", replaced("\"stage\":\"start\"", "\"stage\":\"a\",\"stage\":\"b\""), false},
      {"not an object", "[" + valid + "]", false},
      {"largest 64-bit number",
       replaced("\"bytesTotal\":null", "\"bytesTotal\":18446744073709551615"), true},
      {"number past 64 bits",
       replaced("\"bytesTotal\":null", "\"bytesTotal\":18446744073709551616"), false},
      {"exponent", replaced("1700000000", "17e8"), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_install_snapshot(c.text).ok(), c.readable);
  }
}

TEST(LatestInstallFile, WriteCreatesFoldersAndRewriteDropsUnknownKeys) {
  testutil::TempDir dir;
  // None of these three levels exists yet, so the write has to create them all.
  std::filesystem::path folder = dir / "local/Talvero/quality";
  ASSERT_TRUE(write_latest_install(folder, refused_run()).ok());
  std::string written = testutil::read_file(folder / "latest-install.json");
  EXPECT_EQ(written, install_snapshot_file_form(refused_run()));
  EXPECT_NE(written.back(), '\n');

  // The extra key is skipped on reading and has no place in the record, so writing that record
  // again must give the very bytes of the first write.
  Json with_extra = install_snapshot_json(refused_run());
  with_extra["unknown"] = true;
  testutil::write_file(folder / "latest-install.json", to_pretty_json(with_extra));
  auto read = parse_install_snapshot(testutil::read_file(folder / "latest-install.json"));
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(write_latest_install(folder, *read).ok());
  EXPECT_EQ(testutil::read_file(folder / "latest-install.json"), written);

  // Only the report remains: no temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1);
}

// The resend's write-back: it replaces only the report it read, never one written meanwhile.
TEST(LatestInstallFile, ReplaceOnlyWhileTheFileHoldsTheExpectedReport) {
  InstallSnapshot read = refused_run();
  // The expected report has a device and the replacement has none, so the content afterwards tells
  // which of the two is in the file.
  read.device = device();
  InstallSnapshot without_device = refused_run();
  // Has the same run id and the same times as the expected report, so comparing those alone would
  // not tell the two apart.
  InstallSnapshot later_step = refused_run();
  later_step.steps.push_back(
      {"runtime", "Python wird eingerichtet.", 1700000000, std::nullopt, std::nullopt});
  struct Case {
    const char* name;
    std::optional<InstallSnapshot> on_disk;  // none: no file
    bool replaced;
  };
  const Case cases[] = {
      {"unchanged", read, true},
      {"a new run started meanwhile", running_run(), false},
      {"the same run moved on within its second", later_step, false},
      {"the file is gone", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    if (c.on_disk) {
      ASSERT_TRUE(write_latest_install(dir.path(), *c.on_disk).ok());
    }
    auto r = replace_latest_install(dir.path(), read, without_device);
    // A refused replacement is a success holding false, even when there is no file; an error is
    // left for a failed write.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.replaced);
    auto now = read_latest_install(dir.path());
    if (!c.on_disk) {
      // Refusing must not create the file either.
      EXPECT_FALSE(now.ok());
    } else {
      ASSERT_TRUE(now.ok()) << now.error();
      // Read back from disk: the replacement if it was made, otherwise exactly what was there
      // before.
      EXPECT_EQ(*now, c.replaced ? without_device : *c.on_disk);
    }
  }
}

TEST(LatestInstallFile, FolderThatIsAFileFails) {
  testutil::TempDir dir;
  // A plain file takes the folder's name, so the folder cannot be created, and the error must come
  // with a text.
  testutil::write_file(dir / "quality", "not a folder");
  auto r = write_latest_install(dir / "quality", refused_run());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message.empty());
}

// Two writers in one process (the Reporter and the resend command) never leave a mixed file.
TEST(LatestInstallFile, ConcurrentWritersNeverInterleave) {
  testutil::TempDir dir;
  InstallSnapshot small = refused_run();
  InstallSnapshot large = running_run();
  // Brings the large report to 42 steps, so the two files differ greatly in length and a mixture
  // would be unreadable or equal to neither. push_back may take an element of its own vector, even
  // when it has to grow.
  for (int i = 0; i < 40; ++i) large.steps.push_back(large.steps[0]);
  // Written before the reader starts; otherwise a file that does not exist yet would count as
  // unreadable.
  ASSERT_TRUE(write_latest_install(dir.path(), small).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!stop) {
      // Reads without the writers' mutex, so this tests that each write swaps the file whole, not
      // just that the writers take turns.
      auto text = testutil::read_file(dir / "latest-install.json");
      auto r = parse_install_snapshot(text);
      if (!r.ok() || !(*r == small || *r == large)) ++unreadable;
    }
  });
  std::thread a([&] {
    for (int i = 0; i < 100; ++i) (void)write_latest_install(dir.path(), small);
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) (void)write_latest_install(dir.path(), large);
  });
  // Both writers are joined before the stop, so reading goes on for as long as they write. The
  // stop has to come before the reader's join, or its loop would never end.
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable, 0);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // After 201 writes only the report is left, so each temporary file was moved into place or
  // removed.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace talvero::bootwell
