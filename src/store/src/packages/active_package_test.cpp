/*
 * Tests the active-package file against a temporary data root, mostly through
 * resolve_active_package and the bytes it leaves on disk. Two tables cover the two sources of an
 * answer: one feeds file contents while valid settings lie beside them, the other feeds settings
 * while no active-package file exists. Single tests then cover broken settings, a write-back that
 * fails, a plain write and read, an unreadable file and the engine names.
 */
#include "talvero/store/active_package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "talvero/common/testing.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::store {
namespace {

using talvero::testutil::read_file;
using talvero::testutil::ScopedEnv;
using talvero::testutil::TempDir;
using talvero::testutil::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared byte for byte, so the indentation and the final newline are part of the expected form.
const std::string kCpuFile = "{\n  \"active\": \"cpu\"\n}\n";
const std::string kGpuFile = "{\n  \"active\": \"nvidia-gpu\"\n}\n";

class ActivePackageTest : public ::testing::Test {
 protected:
  ActivePackageTest() : env_("TALVERO_DATA_ROOT", dir_.path().string()) {}
  std::filesystem::path file() const { return dir_.path() / "config" / "active-package.json"; }
  std::filesystem::path settings() const { return dir_.path() / "config" / "settings.json"; }

  // The answer is `want` and the file holds it in the current form.
  void expect_resolved_to(const Result<PackageProfile, ActivePackageError>& r,
                          PackageProfile want) {
    // A failed ASSERT leaves only this helper, not the test that called it, so callers should not
    // dereference the result afterwards.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, want);
    // Holds for profiles read from the file as well as derived ones, since both go through the
    // same write-back.
    EXPECT_EQ(read_file(file()), want == PackageProfile::kCpu ? kCpuFile : kGpuFile);
  }

  // env_ is built from this folder's path, so dir_ has to stay declared before it.
  TempDir dir_;
  ScopedEnv env_;
};

struct FileCase {
  const char* name;
  std::string content;
  std::optional<PackageProfile> want;  // nothing: a Parse error
  std::string error_part;
};

class ActivePackageFileTest : public ActivePackageTest,
                              public ::testing::WithParamInterface<FileCase> {};

// The settings would resolve too, so a failure shows that they were not consulted.
TEST_P(ActivePackageFileTest, ResolvesFromTheFileAlone) {
  const FileCase& c = GetParam();
  write_file(file(), c.content);
  write_file(settings(), R"({"transcription_engine": "whisper"})");
  auto r = resolve_active_package();
  if (c.want) {
    expect_resolved_to(r, *c.want);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ActivePackageError::Kind::kRead);
    EXPECT_THAT(r.error().text(), StartsWith("Paketstatus konnte nicht gelesen werden: parse: "));
    EXPECT_THAT(r.error().text(), HasSubstr(c.error_part));
    // A refused file keeps its bytes, because the resolver returns before it reaches the
    // write-back.
    EXPECT_EQ(read_file(file()), c.content);
  }
}

// The first five rows are accepted shapes and end up rewritten; the rest are refused, each with a
// part of the message that shows which check caught it. Names in the file must match exactly, so
// "CPU" fails here although an engine name in the settings may use any case.
INSTANTIATE_TEST_SUITE_P(
    Table, ActivePackageFileTest,
    ::testing::Values(
        FileCase{"current_name", R"({"active": "cpu"})", PackageProfile::kCpu, ""},
        FileCase{"legacy_name_is_rewritten", R"({"active": "premium"})", PackageProfile::kNvidiaGpu,
                 ""},
        FileCase{"array_form", R"(["cpu"])", PackageProfile::kCpu, ""},
        FileCase{"map_form_and_other_keys", R"({"x": 1, "active": {"compatible": null}})",
                 PackageProfile::kCpu, ""},
        FileCase{"byte_order_marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"active\": \"nvidia-gpu\"}",
                 PackageProfile::kNvidiaGpu, ""},
        FileCase{"empty_array", "[]", std::nullopt, "exactly one"},
        FileCase{"two_in_array", R"(["cpu", "cpu"])", std::nullopt, "exactly one"},
        FileCase{"names_are_case_sensitive", R"({"active": "CPU"})", std::nullopt,
                 "\"CPU\", expected one of \"cpu\", \"nvidia-gpu\""},
        FileCase{"missing_key", "{}", std::nullopt, "missing field \"active\""},
        FileCase{"null_profile", R"({"active": null})", std::nullopt, "expected one of"},
        FileCase{"key_twice", R"({"active": "cpu", "active": "cpu"})", std::nullopt,
                 "duplicate key"},
        FileCase{"trailing_text", R"({"active": "cpu"} x)", std::nullopt, "line 1"},
        FileCase{"bare_text", R"("cpu")", std::nullopt, "expected an active-package object"}),
    [](const auto& info) { return info.param.name; });

struct SettingsCase {
  const char* name;
  std::optional<std::string> settings;  // nothing: no settings file
  std::optional<PackageProfile> want;   // nothing: not configured
};

class ActivePackageFromSettingsTest : public ActivePackageTest,
                                      public ::testing::WithParamInterface<SettingsCase> {};

// No active-package file is created first, which is what sends the resolver to the settings.
TEST_P(ActivePackageFromSettingsTest, DerivesFromTheEngineSetting) {
  const SettingsCase& c = GetParam();
  if (c.settings) write_file(settings(), *c.settings);
  auto r = resolve_active_package();
  if (c.want) {
    expect_resolved_to(r, *c.want);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Talvero muss noch eingerichtet werden.");
    // Without a derived profile nothing may be written, or the next start would find a stored
    // answer and skip the settings.
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
}

// A missing, null or unknown engine gives the same answer as no settings file at all: not
// configured, and not a read error.
INSTANTIATE_TEST_SUITE_P(
    Table, ActivePackageFromSettingsTest,
    ::testing::Values(
        SettingsCase{"no_settings_file", std::nullopt, std::nullopt},
        SettingsCase{"no_engine", R"({"hotkey": "alt"})", std::nullopt},
        SettingsCase{"engine_null", R"({"transcription_engine": null})", std::nullopt},
        SettingsCase{"unknown_engine", R"({"transcription_engine": "vosk"})", std::nullopt},
        SettingsCase{"whisper_with_blanks", R"({"transcription_engine": " Whisper "})",
                     PackageProfile::kNvidiaGpu},
        SettingsCase{"parakeet", R"({"transcription_engine": "PARAKEET"})", PackageProfile::kCpu}),
    [](const auto& info) { return info.param.name; });

// The repeated key makes the settings unparsable. That must come out as a read error and not as
// "not configured", which would send the user to setup.
TEST_F(ActivePackageTest, BrokenSettingsAreAReadError) {
  write_file(settings(), R"({"transcription_engine": "whisper", "transcription_engine": "x"})");
  auto r = resolve_active_package();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ActivePackageError::Kind::kRead);
  EXPECT_THAT(r.error().text(), StartsWith("Paketstatus konnte nicht gelesen werden: parse: "));
}

// A failed write-back is logged, and the engine still gets its profile.
TEST_F(ActivePackageTest, FailedWriteBackStillAnswersTheProfile) {
  // The log is given a pointer to this local clock, so it has to be closed before the test
  // returns.
  FakeClock clock;
  close_session_log();
  ASSERT_TRUE(open_session_log({.redirect_standard_streams = false, .clock = &clock}));
  write_file(file(), R"({"active": "premium"})");
  // The write-back's temporary name is the next one handed out; a folder there fails the write.
  std::string next = temp_path_for(file()).native();
  // The counter stands between the process id and the ending. With process id 4242 and a name
  // ending in ".4242-7.tmp", stoull reads 7 and stops at the dot, and the blocking folder's name
  // ends in ".4242-8.tmp". Searching from the right keeps a similar piece earlier in the path from
  // matching.
  std::string pid = "." + std::to_string(getpid()) + "-";
  size_t n_at = next.rfind(pid) + pid.size();
  uint64_t n = std::stoull(next.substr(n_at));
  std::filesystem::create_directories(next.substr(0, n_at) + std::to_string(n + 1) + ".tmp");

  // Nothing between the name taken above and this call may ask for another temporary name, or the
  // write-back would move past the blocked one and succeed.
  auto r = resolve_active_package();
  std::string log = read_file(*session_log_path());
  // Closed ahead of the assertions, since a failed ASSERT would return with the log still open.
  close_session_log();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, PackageProfile::kNvidiaGpu);
  // The legacy name is still there, so the failed write left the old file whole.
  EXPECT_EQ(read_file(file()), R"({"active": "premium"})");
  EXPECT_THAT(log, HasSubstr("[setup] active package could not be written back: io: "));
}

TEST_F(ActivePackageTest, WriteAndReadBack) {
  EXPECT_EQ(read_active_package().value(), std::nullopt);
  ASSERT_TRUE(write_active_package(PackageProfile::kNvidiaGpu).ok());
  EXPECT_EQ(read_file(file()), kGpuFile);
  EXPECT_EQ(read_active_package().value(), PackageProfile::kNvidiaGpu);

  // With a regular file as the data root no config folder can be created below it, so the write
  // fails whatever the user's permissions are.
  write_file(dir_.path() / "config-as-file", "");
  ScopedEnv blocked("TALVERO_DATA_ROOT", (dir_.path() / "config-as-file").string());
  auto failed = write_active_package(PackageProfile::kCpu);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, DataFileError::Kind::kIo);
}

// A folder at the file's path is present but cannot be read as text, so it must not pass for an
// absent file.
TEST_F(ActivePackageTest, UnreadableFileIsAnIoError) {
  std::filesystem::create_directories(file());
  auto r = read_active_package();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DataFileError::Kind::kIo);
}

TEST(PackageForEngineTest, TrimsAndIgnoresAsciiCase) {
  EXPECT_EQ(package_for_engine(" Whisper "), PackageProfile::kNvidiaGpu);
  EXPECT_EQ(package_for_engine("\tparakeet\n"), PackageProfile::kCpu);
  EXPECT_EQ(package_for_engine("whisper-large"), std::nullopt);
  EXPECT_EQ(package_for_engine(""), std::nullopt);
}

}  // namespace
}  // namespace talvero::store
