/*
 * Tests the fernhand helper from the outside in: the wording of its errors, where it is looked
 * for, how one run of it is reported, and the clipboard handoff built on those parts. The run
 * tests feed scripted results to a fake spawner and read the time from a fake clock, so a 3 s hang
 * costs no real time. The handoff tests start real shell scripts through the system spawner and
 * learn from files the scripts leave behind what was passed to them. Text travels in a temporary
 * file owned by a TempFile object, and the tests check that the file is gone once the work is
 * over.
 */
#include "talvero/engine/paste/paste_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "talvero/common/testing.h"
#include "talvero/engine/paste/clipboard_handoff.h"
#include "talvero/engine/temp_file.h"
#include "talvero/platform/fake_process_spawner.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PasteErrorTest, TextForms) {
  struct Case {
    PasteError error;
    std::string text;
  };
  // The tried places are listed as quoted, escaped strings: one backslash in a path is shown as
  // two and a quote inside it gets a backslash, so a path that contains quotes can still be told
  // apart from its neighbours. The other forms insert their detail unchanged.
  const Case cases[] = {
      {PasteError::not_found({"/opt/talvero/fernhand", "C:\\x\\fernhand \"1\""}),
       R"(fernhand helper not found (tried ["/opt/talvero/fernhand", "C:\\x\\fernhand \"1\""]))"},
      {PasteError::no_target(), "no candidate target window"},
      {PasteError::temp_file("No space left on device"), "temp file: No space left on device"},
      {PasteError::exited(1, "paste: error: kaputt"), "fernhand exited 1: paste: error: kaputt"},
      {PasteError::spawn("Permission denied"), "fernhand spawn: Permission denied"},
      {PasteError::timed_out(seconds(3)), "fernhand timed out after 3s"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(LocatePasteHelperTest, FirstExistingPlaceInOrder) {
  testutil::TempDir dir;
  const fs::path program = dir / "program";
  const fs::path dev = dir / "dev";
  const std::vector<fs::path> places = {program / "fernhand",
                                        program / "fernhand-x86_64-unknown-linux-gnu",
                                        dev / "binaries" / "fernhand-x86_64-unknown-linux-gnu"};
  EXPECT_EQ(paste_helper_candidates(program, dev), places);
  // Without a program folder the two places beside the program drop out and only the one below the
  // development folder remains.
  EXPECT_EQ(paste_helper_candidates(std::nullopt, dev), std::vector<fs::path>{places[2]});

  auto none = locate_paste_helper(program, dev);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, PasteError::Kind::kNotFound);
  // The error carries every place that was tried, in search order, because its text lists them for
  // the user.
  EXPECT_EQ(none.error().tried, places);

  // The files are created from the last place to the first, so each round adds a place that must
  // win over the ones already there. Counting upwards would prove less: once places[0] exists, it
  // is found in every later round.
  for (int i = 2; i >= 0; --i) {
    testutil::write_file(places[i], "");
    auto found = locate_paste_helper(program, dev);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, places[i]);
  }
}

TEST(RunPasteHelperTest, PipesOutputAndReportsTheExitCode) {
  platform::FakeProcessSpawner spawner;
  // The fake hands out its scripted runs in the order they were pushed, one for each start. A
  // status is a pair of exit code and signal: {1, nullopt} is an exit with code 1, {nullopt, 9} an
  // end by signal 9.
  spawner.push_run({.status = {0, std::nullopt},
                    .std_out = "paste: clipboard-only chars=3\n",
                    .polls_before_exit = 2});
  spawner.push_run({.status = {1, std::nullopt}, .std_err = "paste: error: \xFF"});
  spawner.push_run({.status = {std::nullopt, 9}});
  FakeClock clock;
  const MonoTime start = clock.mono_now();

  auto ok = run_paste_helper(spawner, {.program = "/x/fernhand", .args = {"--clipboard-only", "f"}},
                             clock);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->code, 0);
  EXPECT_EQ(ok->std_out, "paste: clipboard-only chars=3\n");
  EXPECT_EQ(clock.mono_now() - start, milliseconds(60));  // two polls, 30 ms apart

  auto failed = run_paste_helper(spawner, {.program = "/x/fernhand"}, clock);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->code, 1);
  EXPECT_EQ(failed->std_err, "");  // not UTF-8: nothing kept

  auto signalled = run_paste_helper(spawner, {.program = "/x/fernhand"}, clock);
  ASSERT_TRUE(signalled.ok());
  // A process ended by a signal has no exit code; -1 stands in for it, so callers that test for 0
  // see a failure.
  EXPECT_EQ(signalled->code, -1);

  // The list is kept in a local variable because the reference to the first command points into
  // it.
  const auto records = spawner.records();
  const platform::Command& first = records[0].command;
  EXPECT_EQ(first.args, (std::vector<std::string>{"--clipboard-only", "f"}));
  EXPECT_EQ(first.std_in, platform::Stdio::kInherit);
  EXPECT_EQ(first.std_out, platform::Stdio::kPipe);
  // Both outputs have to be piped, since the result line and the error text are read from them.
  EXPECT_EQ(first.std_err, platform::Stdio::kPipe);
}

TEST(RunPasteHelperTest, SpawnFailureAndHang) {
  platform::FakeProcessSpawner spawner;
  spawner.push_run({.spawn_error = platform::ProcessError{"No such file or directory", ENOENT}});
  spawner.push_run({.runs_until_killed = true});
  FakeClock clock;

  auto missing = run_paste_helper(spawner, {.program = "/x/fernhand"}, clock);
  ASSERT_FALSE(missing.ok());
  // Only the message of the spawn error reaches the text; the errno value beside it does not.
  EXPECT_EQ(missing.error().text(), "fernhand spawn: No such file or directory");

  const MonoTime start = clock.mono_now();
  auto hung = run_paste_helper(spawner, {.program = "/x/fernhand"}, clock);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().text(), "fernhand timed out after 3s");
  // The fake clock moves only when the code under test waits on it, so the time until the kill can
  // be compared exactly.
  EXPECT_EQ(clock.mono_now() - start, seconds(3));
  EXPECT_TRUE(spawner.records()[1].killed);
}

TEST(TempFileTest, NewRandomNameRemovedWhenDone) {
  // Declared outside the block so that the path can still be checked after its owner is gone.
  fs::path path;
  {
    auto file = TempFile::create("talvero-korrektur-", ".txt");
    ASSERT_TRUE(file.ok()) << file.error();
    path = file->path();
    EXPECT_EQ(path.parent_path(), claim_temp_folder()->folder);
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("talvero-korrektur-[A-Za-z0-9]{6}\\.txt")));
    ASSERT_TRUE(file->write_and_close("Grüße").ok());
    EXPECT_EQ(testutil::read_file(path), "Grüße");
    // Moving hands over the duty to remove the file: it must survive the move itself and vanish
    // only when the block ends.
    TempFile moved = std::move(*file);
    EXPECT_TRUE(fs::exists(moved.path()));
  }
  EXPECT_FALSE(fs::exists(path));

  testutil::TempDir dir;
  // A temporary folder that does not exist gives an error from create.
  testutil::ScopedEnv tmp("TMPDIR", (dir / "missing").string());
  EXPECT_FALSE(TempFile::create("talvero-korrektur-", ".txt").ok());
}

// fernhand stand-ins: shell scripts that behave like it in clipboard-only mode.
class FernhandScript {
 public:
  explicit FernhandScript(const std::string& body) : path_(dir_ / "fernhand") {
    testutil::write_file(path_, "#!/bin/sh\n" + body);
    // The script is started as a program of its own, so the file needs the execute permission
    // besides its content.
    fs::permissions(path_, fs::perms::owner_all);
  }
  FernhandClipboardHandoff::Locator locator() const {
    // The lambda holds its own copy of the path; the file behind it still lives in this object's
    // folder, so the object has to outlive the handoff's use of it.
    return [p = path_]() -> Result<fs::path, PasteError> { return p; };
  }
  fs::path operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  // Must stay above path_: members are initialised in the order of declaration, and path_ is built
  // from dir_.
  testutil::TempDir dir_;
  fs::path path_;
};

TEST(FernhandClipboardHandoffTest, HandsTheTextOverInATemporaryFile) {
  // The script copies its arguments and the text next to itself, because the temporary file is
  // already removed when the test gets to look.
  FernhandScript script(
      "echo \"$1\" > \"$(dirname \"$0\")/args\"\n"
      "echo \"$2\" >> \"$(dirname \"$0\")/args\"\n"
      "cat \"$2\" > \"$(dirname \"$0\")/text\"\n"
      "echo 'paste: clipboard-only chars=12'\n");
  FernhandClipboardHandoff handoff(platform::system_process_spawner(), system_clock(),
                                   script.locator());
  ASSERT_TRUE(handoff.place_private("Grüße, Welt!").ok());

  std::string args = testutil::read_file(script / "args");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      args, m, std::regex("--clipboard-only\n(.*/talvero-korrektur-[A-Za-z0-9]{6}\\.txt)\n")))
      << args;
  EXPECT_EQ(fs::path(m[1].str()).parent_path(), claim_temp_folder()->folder);
  EXPECT_EQ(testutil::read_file(script / "text"), "Grüße, Welt!");
  EXPECT_FALSE(fs::exists(m[1].str()));
}

TEST(FernhandClipboardHandoffTest, FailuresAreNamedAndTheFileIsRemoved) {
  FernhandScript failing(
      "echo \"$2\" > \"$(dirname \"$0\")/file\"\n"
      "echo '  paste: error: clipboard busy  ' >&2\nexit 1\n");
  FernhandClipboardHandoff exits(platform::system_process_spawner(), system_clock(),
                                 failing.locator());
  auto exited = exits.place_private("text");
  ASSERT_FALSE(exited.ok());
  // The script pads its message with spaces, and the error text shows it trimmed.
  EXPECT_EQ(exited.error().text(), "fernhand exited 1: paste: error: clipboard busy");
  std::string file = testutil::read_file(failing / "file");
  // echo ended the path with a line feed, which is cut off here. With it left on, the path would
  // name a file that never existed and the check would pass for the wrong reason.
  EXPECT_FALSE(fs::exists(file.substr(0, file.size() - 1)));

  // A hang is killed once the (fake) 3 s are over.
  FernhandScript hanging("echo \"$2\" > \"$(dirname \"$0\")/file\"\nexec sleep 30\n");
  // The script above ends in exec, so sleep takes over the shell's process and the kill hits it
  // directly instead of leaving a child running for 30 s.
  FakeClock clock;
  FernhandClipboardHandoff hangs(platform::system_process_spawner(), clock, hanging.locator());
  auto timed_out = hangs.place_private("text");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text(), "fernhand timed out after 3s");

  // This locator is the real lookup on folders that do not exist; its error comes out of the
  // handoff with its kind intact.
  FernhandClipboardHandoff missing(platform::system_process_spawner(), system_clock(), [] {
    return locate_paste_helper(fs::path("/nonexistent/program"), "/nonexistent/dev");
  });
  EXPECT_EQ(missing.place_private("text").error().kind, PasteError::Kind::kNotFound);
}

}  // namespace
}  // namespace talvero::engine
