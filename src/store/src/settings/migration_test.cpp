/*
 * Runs the migration against temporary legacy and data folders and checks the copied files, the
 * marker, the session log and standard error together. Several tests migrate twice, because the
 * important rules concern the second start: a marker ends the work for good, while a failure
 * without one lets it resume. The fixture points the legacy variable at its own folder, so the
 * built-in folder is not consulted there.
 */
#include "talvero/store/migration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "store_test_env.h"
#include "talvero/store/paths.h"

namespace talvero::store {
namespace {

namespace fs = std::filesystem;
using talvero::testutil::read_file;
using talvero::testutil::ScopedEnv;
using talvero::testutil::TempDir;
using talvero::testutil::write_file;
using testutil::DataRootEnv;

// The list as strings, in copy order, so it can be compared directly with the migration's answer.
const std::vector<std::string> kAllFiles(std::begin(kMigratedFiles), std::end(kMigratedFiles));

// Sorted because directory_iterator gives its entries in no specified order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// legacy_ must stay declared before legacy_env_, since members are initialized in declaration
// order and the variable takes the folder's path.
class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() : legacy_env_("TALVERO_LEGACY_QVR_ROOT", legacy_.path().string()) {}

  // Each content holds its own relative path, so a file copied to the wrong name would be noticed.
  void fill_legacy() {
    for (const auto& rel : kAllFiles) write_file(legacy_ / rel, "legacy " + rel + "\n");
  }
  // Runs the migration, keeping what it printed to standard error in `stderr_text_`.
  Result<std::vector<std::string>, std::string> migrate() {
    ::testing::internal::CaptureStderr();
    auto r = migrate_legacy_data(env_.clock());
    stderr_text_ = ::testing::internal::GetCapturedStderr();
    return r;
  }
  std::string marker() { return read_file(migration_marker_path()); }
  // Asks the clock that the migration was given, so the seconds match only while that clock stands
  // still between the two calls.
  std::string expected_marker(const std::string& status) {
    return "status=" + status + "\nunix=" + std::to_string(env_.clock().unix_seconds()) + "\n";
  }
  // Counts every occurrence, resuming one character after each hit.
  size_t count_in_log(const std::string& needle) {
    std::string log = env_.log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  DataRootEnv env_;
  TempDir legacy_;
  ScopedEnv legacy_env_;
  std::string stderr_text_;
};

TEST_F(MigrationTest, CopiesEveryFileInOrderOnceAndOnlyOnce) {
  fill_legacy();
  auto copied = migrate();
  ASSERT_TRUE(copied.ok()) << copied.error();
  // Order matters in this comparison: the answer must follow kMigratedFiles.
  EXPECT_EQ(*copied, kAllFiles);
  for (const auto& rel : kAllFiles) EXPECT_EQ(read_file(env_ / rel), "legacy " + rel + "\n");
  EXPECT_EQ(marker(), expected_marker("ok"));
  const std::string list =
      R"(["logs/transcripts.jsonl", "logs/corrections.jsonl", "config/profile.json", )"
      R"("config/settings.json", "config/active-package.json"])";
  EXPECT_EQ(stderr_text_, "[talvero] migrated 5 file(s) from legacy QVR: " + list + "\n");
  EXPECT_EQ(count_in_log("[migration] migrated 5 file(s) from legacy QVR: " + list + "\n"), 1u);
  EXPECT_EQ(count_in_log("ms migration checked\n"), 1u);

  // A second start copies nothing, whatever the legacy folder holds now.
  fs::remove(env_ / "config/settings.json");
  // The removed settings.json is the sharper probe here. transcripts.jsonl still exists in the
  // data root, so it would be kept even if the marker were ignored.
  write_file(legacy_ / "logs/transcripts.jsonl", "changed\n");
  copied = migrate();
  ASSERT_TRUE(copied.ok());
  EXPECT_TRUE(copied->empty());
  EXPECT_FALSE(fs::exists(env_ / "config/settings.json"));
  EXPECT_EQ(read_file(env_ / "logs/transcripts.jsonl"), "legacy logs/transcripts.jsonl\n");
  // The summary line is written only when something was copied, while the startup mark below comes
  // with each successful run.
  EXPECT_EQ(count_in_log("from legacy QVR"), 1u);
  EXPECT_EQ(count_in_log("ms migration checked\n"), 2u);
}

// With one of the five files already present, the other four are copied and the answer leaves the
// fifth out.
TEST_F(MigrationTest, FileInDataRootWins) {
  fill_legacy();
  write_file(env_ / "config/settings.json", "{\"hotkey\": \"f9\"}\n");
  auto copied = migrate();
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied,
            (std::vector<std::string>{"logs/transcripts.jsonl", "logs/corrections.jsonl",
                                      "config/profile.json", "config/active-package.json"}));
  EXPECT_EQ(read_file(env_ / "config/settings.json"), "{\"hotkey\": \"f9\"}\n");
  EXPECT_EQ(count_in_log("[migration] migrated 4 file(s)"), 1u);
}

TEST_F(MigrationTest, MarkerStatusWhenNothingIsCopied) {
  struct Case {
    const char* name;
    bool legacy_exists;
    const char* status;
  };
  for (const Case& c : {Case{"no legacy folder", false, "no-legacy-source"},
                        Case{"empty legacy folder", true, "ok"}}) {
    SCOPED_TRACE(c.name);
    // Without this, the marker written by the first case would end the second run at once and keep
    // the status "no-legacy-source".
    fs::remove(migration_marker_path());
    // Overrides the fixture's variable for this round; the "missing" path is never created.
    ScopedEnv legacy("TALVERO_LEGACY_QVR_ROOT",
                     (c.legacy_exists ? legacy_.path() : legacy_ / "missing").string());
    auto copied = migrate();
    ASSERT_TRUE(copied.ok());
    EXPECT_TRUE(copied->empty());
    EXPECT_EQ(marker(), expected_marker(c.status));
    EXPECT_EQ(count_in_log("from legacy QVR"), 0u);
  }
  EXPECT_EQ(count_in_log("ms migration checked\n"), 2u);
}

TEST_F(MigrationTest, AnyExistingMarkerEndsTheMigration) {
  // After "no-legacy-source", a legacy folder that turns up later is ignored; so is one
  // behind a marker with no content at all.
  for (const char* content : {"status=no-legacy-source\nunix=1\n", ""}) {
    write_file(migration_marker_path(), content);
    // The legacy files are present in both rounds, so nothing but the marker can hold back the
    // copy.
    fill_legacy();
    auto copied = migrate();
    ASSERT_TRUE(copied.ok());
    EXPECT_TRUE(copied->empty());
    EXPECT_FALSE(fs::exists(env_ / "logs/transcripts.jsonl"));
    // The marker keeps its old content, empty included; it is not rewritten with a new status.
    EXPECT_EQ(marker(), content);
  }
}

// The copy order decides what is left after the failure: the two logs come before
// config/profile.json and have arrived, settings.json and active-package.json come after it and
// have not been tried.
TEST_F(MigrationTest, FailedCopyStopsAndTheNextStartResumes) {
  fill_legacy();
  fs::remove(legacy_ / "config/profile.json");
  fs::create_directories(legacy_ / "config/profile.json");  // cannot be copied
  auto copied = migrate();
  ASSERT_FALSE(copied.ok());
  // The reader's system error text passes unchanged through the result, standard error and the
  // log.
  EXPECT_EQ(copied.error(), "Is a directory");
  EXPECT_EQ(stderr_text_, "[talvero] migration failed: Is a directory\n");
  EXPECT_EQ(count_in_log("[migration] failed: Is a directory\n"), 1u);
  EXPECT_EQ(count_in_log("migration checked"), 0u);
  EXPECT_FALSE(fs::exists(migration_marker_path()));
  EXPECT_TRUE(fs::exists(env_ / "logs/transcripts.jsonl"));
  EXPECT_TRUE(fs::exists(env_ / "logs/corrections.jsonl"));

  fs::remove(legacy_ / "config/profile.json");
  write_file(legacy_ / "config/profile.json", "legacy config/profile.json\n");
  copied = migrate();
  ASSERT_TRUE(copied.ok()) << copied.error();
  // The logs are missing from this answer because they arrived in the first run; only files copied
  // by this run are listed.
  EXPECT_EQ(*copied, (std::vector<std::string>{"config/profile.json", "config/settings.json",
                                               "config/active-package.json"}));
  // The full folder listing also shows that no temporary file stayed beside the copies.
  EXPECT_EQ(names_in(env_ / "config"),
            (std::vector<std::string>{"active-package.json", "profile.json", "settings.json"}));
  EXPECT_EQ(marker(), expected_marker("ok"));
}

// A copy that stops half way (here at the file size limit) leaves no partial file behind, so
// the next start copies the whole file instead of taking a fragment for migrated data.
TEST_F(MigrationTest, InterruptedCopyLeavesNoPartialFile) {
  fill_legacy();
  std::string history;
  // At least 256 KiB, four times the limit set below, so the copy is cut off well before its end.
  for (int i = 0; history.size() < 256 * 1024; ++i) {
    history += "{\"ts\":\"2024-01-01T00:00:00Z\",\"text\":\"Zeile " + std::to_string(i) + "\"}\n";
  }
  write_file(legacy_ / "logs/transcripts.jsonl", history);

  // The action answers 3 when the migration fails and 0 when it succeeds.
  const int answer = testutil::with_file_size_limit(64 * 1024, [&] {
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    return migrate_legacy_data(env_.clock()).ok() ? 0 : 3;
  });
  ASSERT_EQ(answer, 3) << "the limited copy was expected to fail";
  EXPECT_FALSE(fs::exists(env_ / "logs/transcripts.jsonl"));
  EXPECT_FALSE(fs::exists(migration_marker_path()));
  // Only the session log may be in the folder; a leftover temporary file would show up here.
  EXPECT_EQ(names_in(env_ / "logs"), std::vector<std::string>{env_.log_path().filename().string()});

  auto copied = migrate();
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(*copied, kAllFiles);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both large texts.
  EXPECT_TRUE(read_file(env_ / "logs/transcripts.jsonl") == history);
}

// Takes the path under an empty variable as the reference and expects the same with the variable
// unset, so the test need not repeat the built-in path.
TEST(LegacyRootTest, EmptyVariableMeansTheBuiltInFolder) {
  ScopedEnv empty("TALVERO_LEGACY_QVR_ROOT", "");
  const fs::path built_in = legacy_data_root();
  EXPECT_TRUE(built_in.is_absolute());
  ScopedEnv unset("TALVERO_LEGACY_QVR_ROOT", std::nullopt);
  EXPECT_EQ(legacy_data_root(), built_in);
  ScopedEnv set("TALVERO_LEGACY_QVR_ROOT", "/srv/qvr");
  EXPECT_EQ(legacy_data_root(), fs::path("/srv/qvr"));
}

}  // namespace
}  // namespace talvero::store
