/*
 * Runs ensure_uv_tool against a loopback server and checks what it leaves behind: files and modes
 * in the tools folder, progress updates, the setup log and the requests the server counted. The
 * tests steer it through the pins in settings_.hosts, the route that answers the release path, and
 * what already lies in the tools folder. These last through a test, so one that calls ensure()
 * more than once resets what would blur the next result. One test calls unpack_tools_pass
 * directly.
 */
#include "talvero/bootwell/pipeline/uv_tool.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pipeline_test_support.h"
#include "talvero/bootwell/files/files.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kFixtures;
using ::testing::StartsWith;

// The base class brings settings_, fixture_ and sink_; this class adds the CPU layout and creates
// its tools folder, so a test can put files there before the first ensure().
class UvToolTest : public testing::PipelineTest {
 protected:
  UvToolTest() : layout_(layout(InstallProfile::kCpu)) { fs::create_directories(layout_.tools); }

  // Reads settings_.hosts at the call, so a changed pin takes effect with the next ensure(). Only
  // the hanging case below passes a shorter version_limit.
  Status<std::string> ensure(std::chrono::milliseconds version_limit = 10000ms) {
    return ensure_uv_tool(layout_, settings_.hosts, milestones(InstallProfile::kCpu),
                          default_downloads(), platform::system_process_spawner(), version_limit,
                          sink_);
  }
  // The (message, percent) of every update that is not a download report.
  std::vector<std::pair<std::string, int>> steps() const {
    std::vector<std::pair<std::string, int>> out;
    for (const ProgressUpdate& u : sink_.updates) {
      EXPECT_EQ(u.stage, "download");
      if (u.message != "Installationshilfe wird geladen.") out.emplace_back(u.message, u.percent);
    }
    return out;
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // lstat looks at a symlink itself, not at its target. The mask keeps the setuid, setgid and
    // sticky bits: 04755 stays 04755 here, while a mask of 0777 would turn it into the expected
    // 0755 and hide the bit.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  int release_requests() const { return fixture_.server().count(fixture_.uv_release_path()); }

  InstallLayout layout_;
};

TEST_F(UvToolTest, ADownloadIsVerifiedAndUnpackedWithoutItsTopFolderOrUnsafeEntries) {
  ASSERT_TRUE(ensure().ok()) << testing::log_text(layout_.setup_log);

  EXPECT_EQ(mode_of(layout_.uv), 0755u);
  EXPECT_EQ(mode_of(layout_.tools / "uvx"), 0755u);
  EXPECT_EQ(mode_of(layout_.tools / "LICENSE"), 0644u);
  EXPECT_EQ(mode_of(layout_.tools / "setuid-helper"), 0755u) << "never setuid";
  for (const char* never : {"passwd-link", "uv-hardlink", "fifo", "evil", "evil2", "abs-evil"}) {
    // symlink_status does not follow links, so a link whose target is missing would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.tools / never))) << never;
  }
  fs::path root = layout_.tools.parent_path();
  for (const fs::path& outside : {root / "evil", root.parent_path() / "evil", root / "evil2",
                                  root.parent_path() / "evil2", fs::path("/abs-evil")}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
  EXPECT_FALSE(fs::exists(uv_archive_path(layout_))) << "the archive is deleted";
  // replace_extension changes the path in place, hence the copy. The staging folder is a sibling
  // of tools with the extension "installing".
  EXPECT_FALSE(fs::exists(fs::path(layout_.tools).replace_extension("installing")));
  EXPECT_EQ(steps(), (std::vector<std::pair<std::string, int>>{
                         {"Installationshilfe wird entpackt.", 1},
                         {"Installationswerkzeug ist vorbereitet.", 1}}));
  std::string log = testing::log_text(layout_.setup_log);
  EXPECT_THAT(log, HasSubstr(fmt::format("download uv from {}{}\n", fixture_.server().base_url(),
                                         fixture_.uv_release_path())));
  EXPECT_THAT(log, HasSubstr("uv archive verified: sha256 " + fixture_.uv_archive_sha256()));
  EXPECT_EQ(fixture_.server().count(fixture_.uv_release_path() + ".sha256"), 0)
      << "the pinned digest is the only trust root";
}

TEST_F(UvToolTest, AnArchiveWithUvAtItsTopTakesTheSecondPass) {
  fixture_.serve_uv_archive(/*flat=*/true);
  // The flat archive has its own digest and size, so the pins have to be read again; those of the
  // other archive would refuse it.
  settings_.hosts = fixture_.hosts();
  ASSERT_TRUE(ensure().ok()) << testing::log_text(layout_.setup_log);
  EXPECT_EQ(mode_of(layout_.uv), 0755u);
  // The middle step is the mark of the second pass: the archive with a top folder reports only the
  // other two.
  EXPECT_EQ(steps(), (std::vector<std::pair<std::string, int>>{
                         {"Installationshilfe wird entpackt.", 1},
                         {"Installationshilfe wird geprüft.", 1},
                         {"Installationswerkzeug ist vorbereitet.", 1}}));
}

TEST_F(UvToolTest, APinnedUvIsReusedWithoutARequestAndItsStaleArchiveGoes) {
  ASSERT_TRUE(ensure().ok());
  testutil::write_file(uv_archive_path(layout_), "stale");
  sink_.updates.clear();
  // Counts requests for any path, so a request for the digest file would show up too.
  int before = static_cast<int>(fixture_.server().requests().size());

  ASSERT_TRUE(ensure().ok());
  EXPECT_EQ(static_cast<int>(fixture_.server().requests().size()), before) << "no request";
  EXPECT_FALSE(fs::exists(uv_archive_path(layout_)));
  ASSERT_EQ(sink_.updates.size(), 1u);
  EXPECT_EQ(sink_.updates[0].message, "Installationshilfe ist vorhanden.");
  EXPECT_EQ(sink_.updates[0].percent, 1);
  EXPECT_EQ(sink_.updates[0].detail,
            "Talvero nutzt das vorhandene Hilfsprogramm und macht mit der lokalen Basis weiter.");
}

TEST_F(UvToolTest, APresentUvThatIsNotThePinnedOneIsReplaced) {
  // "uv 0.13.90" starts with the pinned "uv 0.13.9", so a mere prefix comparison would accept it.
  // The damaged content holds NUL bytes, hence the explicit length: 1 + 3 + 3 + 7 = 14. Its
  // literal is split after \x7f because E and F are hex digits and would be read as part of the
  // escape.
  struct Case {
    const char* name;
    std::string content;
    fs::perms perms;
    const char* logged;
    std::chrono::milliseconds limit = 10000ms;
  } cases[] = {
      {"another version", "#!/bin/sh\necho 'uv 0.4.1 (abc 2024-01-01)'\n", fs::perms(0755),
       "it says \"uv 0.4.1 (abc 2024-01-01)\", not \"uv 0.13.9\""},
      {"a version that only begins alike", "#!/bin/sh\necho 'uv 0.13.90'\n", fs::perms(0755),
       "not \"uv 0.13.9\""},
      {"not executable", "#!/bin/sh\necho 'uv 0.13.9'\n", fs::perms(0644), "Permission denied"},
      {"damaged",
       std::string("\x7f"
                   "ELF\0\0\0garbage",
                   14),
       fs::perms(0755), "is not usable"},
      {"failing", "#!/bin/sh\nexit 3\n", fs::perms(0755), "exit code 3"},
      {"hanging", "#!/bin/sh\nsleep 60\n", fs::perms(0755), "no answer within 300 ms", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round ends with a working uv and a written log; without this reset the next case could
    // match the log of the one before.
    fs::remove_all(layout_.tools);
    fs::remove(layout_.setup_log);
    fs::create_directories(layout_.tools);
    testutil::write_file(layout_.uv, c.content);
    fs::permissions(layout_.uv, c.perms);
    int before = release_requests();
    ASSERT_TRUE(ensure(c.limit).ok()) << testing::log_text(layout_.setup_log);
    EXPECT_EQ(release_requests(), before + 1) << "downloaded again";
    EXPECT_EQ(testutil::read_file(layout_.uv), testutil::read_file(kFixtures / "uv" / "uv"));
    std::string log = testing::log_text(layout_.setup_log);
    EXPECT_THAT(log, HasSubstr("uv at " + layout_.uv.string() + " is not usable ("));
    EXPECT_THAT(log, HasSubstr(c.logged));
  }
}

TEST_F(UvToolTest, AMismatchingArchiveIsRefusedBeforeAnythingIsUnpacked) {
  testutil::write_file(layout_.tools / "kept.txt", "the old tools folder");
  // The host serves the archive and a digest file that matches it; only the pin decides.
  const std::string published = fixture_.uv_archive_sha256();
  const uint64_t size = fixture_.hosts().uv_size;
  // The requests column tells when a pin is judged: an empty pin, or one of 63 characters, is
  // refused before the archive is asked for, whereas a wrong digest or size shows only once the
  // server has answered.
  struct Case {
    const char* name;
    std::string pinned;
    uint64_t pinned_size;
    const char* error;
    int requests;  // of the archive
  } cases[] = {
      {"another pinned digest", std::string(64, 'a'), size,
       "Installationswerkzeug konnte nicht geladen werden: SHA-256 of "
       "uv-x86_64-unknown-linux-gnu.tar.gz is ",
       1},
      {"no pinned digest", "", size,
       "Installationswerkzeug konnte nicht geladen werden: no pinned SHA-256 of the uv archive", 0},
      {"a pin that is no digest", published.substr(1), size,
       "Installationswerkzeug konnte nicht geladen werden: no pinned SHA-256 of the uv archive", 0},
      {"another pinned size", published, size - 1,
       "Installationswerkzeug konnte nicht geladen werden: the server announces ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.hosts.uv_sha256 = c.pinned;
    settings_.hosts.uv_size = c.pinned_size;
    int before = release_requests();
    auto result = ensure();
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), StartsWith(c.error));
    EXPECT_EQ(release_requests() - before, c.requests);
    EXPECT_FALSE(fs::exists(layout_.uv));
    EXPECT_EQ(testutil::read_file(layout_.tools / "kept.txt"), "the old tools folder");
    EXPECT_FALSE(fs::exists(fs::path(layout_.tools).replace_extension("installing")))
        << "no pass ran";
  }
  EXPECT_EQ(fixture_.server().count(fixture_.uv_release_path() + ".sha256"), 0);
  EXPECT_FALSE(fs::exists(uv_archive_path(layout_))) << "a refused archive is not kept";
}

TEST_F(UvToolTest, AFailedDownloadAndAnArchiveWithoutUvSaySo) {
  // Takes the place of the archive's route until serve_file below claims the same path.
  fixture_.server().route(fixture_.uv_release_path(), [](const talvero::testing::LoopbackRequest&) {
    return talvero::testing::LoopbackReply::status_only(503);
  });
  auto failed = ensure();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(),
              StartsWith("Installationswerkzeug konnte nicht geladen werden: http status 503"));

  // A zip (a wheel) whose entries name no uv, at its pinned digest.
  std::string wheel;
  for (const Json& w : fixture_.manifest()["wheels"]) {
    if (w["name"] == "numpy") wheel = w["file"].get<std::string>();
  }
  // With the pins set to the wheel's own digest and size the check passes, so the failure comes
  // from the missing uv.
  settings_.hosts.uv_sha256 = sha256_file(wheel).value();
  settings_.hosts.uv_size = fs::file_size(wheel);
  fixture_.server().serve_file(fixture_.uv_release_path(), wheel);
  sink_.updates.clear();
  auto missing = ensure();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Installationswerkzeug wurde nicht gefunden.");
  // The dist-info folder keeps its name, which shows that the last pass did not strip the top
  // folder.
  EXPECT_TRUE(fs::exists(layout_.tools / "numpy-2.4.6.dist-info" / "METADATA"))
      << "the tools folder holds what pass 2 unpacked";
}

TEST_F(UvToolTest, AFailedPassLeavesTheToolsFolderAsItWas) {
  fs::path truncated = dir_ / "truncated.tar.gz";
  std::string whole = testutil::read_file(fixture_.uv_archive_path());
  // Half of the bytes leaves a gzip stream that breaks off midway, so the pass fails after it has
  // begun to read.
  testutil::write_file(truncated, whole.substr(0, whole.size() / 2));
  testutil::write_file(layout_.tools / "uv", "the working uv");
  fs::path staging = fs::path(layout_.tools).replace_extension("installing");
  testutil::write_file(staging / "leftover", "from an interrupted attempt");

  // A direct call: ensure() would refuse the shortened file by its pin and never reach the
  // unpacking.
  auto pass = unpack_tools_pass(truncated, layout_.tools, true);
  ASSERT_FALSE(pass.ok());
  EXPECT_THAT(pass.error(), HasSubstr("truncated.tar.gz"));
  EXPECT_EQ(testutil::read_file(layout_.tools / "uv"), "the working uv");
  EXPECT_FALSE(fs::exists(staging / "leftover")) << "the staging folder was emptied first";

  // Starts from whatever the failed pass left in the staging folder, and must still replace the
  // old uv.
  ASSERT_TRUE(unpack_tools_pass(fixture_.uv_archive_path(), layout_.tools, true).ok());
  EXPECT_EQ(testutil::read_file(layout_.uv), testutil::read_file(kFixtures / "uv" / "uv"));
}

}  // namespace
}  // namespace talvero::bootwell
