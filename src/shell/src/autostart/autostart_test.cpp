// Autostart through the XDG autostart entry, in a temporary XDG_CONFIG_HOME.
#include "talvero/shell/autostart.h"

#include <gtest/gtest.h>

#include "talvero/common/testing.h"
#include "talvero/platform/process.h"

namespace talvero::shell {
namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::write_file;

class AutostartTest : public ::testing::Test {
 protected:
  // Spelled out here rather than taken from the code under test, so that a wrong path there shows
  // up.
  fs::path entry() const { return dir_ / "autostart/talvero.desktop"; }
  std::string own_path() const { return platform::current_exe_path().value().string(); }

  TempDir dir_;
  // Must stay below dir_: members are initialized in order of declaration, and this one reads the
  // folder's path.
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(AutostartTest, TheEntryFollowsXdgConfigHomeElseHome) {
  EXPECT_EQ(autostart_entry_path().value(), entry());
  ScopedEnv home("HOME", "/home/ada");
  // Unset, empty and relative all have to lead to the folder under HOME.
  for (std::optional<std::string> config :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"relative/config"}}) {
    ScopedEnv c("XDG_CONFIG_HOME", config);
    EXPECT_EQ(autostart_entry_path().value(), "/home/ada/.config/autostart/talvero.desktop");
  }
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(autostart_entry_path().error(), "autostart folder unknown: HOME is not set");
}

TEST_F(AutostartTest, OnWritesTheEntryForThisProgramAndOffRemovesIt) {
  // No entry has been written yet; the missing file has to read as off, not as an error.
  EXPECT_EQ(autostart_get().value(), Json(false));
  EXPECT_EQ(autostart_set(true).value(), Json(true));
  // The exact text is checked because the program's own reader would also accept other spellings,
  // such as an unquoted path.
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Talvero\n"
            "Exec=\"" +
                own_path() + "\" --background\n");
  EXPECT_EQ(autostart_get().value(), Json(true));
  EXPECT_EQ(autostart_set(true).value(), Json(true));  // replaces the entry

  EXPECT_EQ(autostart_set(false).value(), Json(false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart_set(false).value(), Json(false));  // nothing to remove is no error
  EXPECT_EQ(autostart_get().value(), Json(false));
}

// Covers both layers in one go. In the second case the backslash of \e is doubled by the quoting
// and doubled again by the string escapes, which makes four; %f becomes %%f. In the third the
// quoting leaves the line feed alone and the string escapes turn it into "\n", so the Exec value
// stays on one line.
TEST_F(AutostartTest, APathWithBlanksAndSpecialCharactersIsQuotedAndReadBack) {
  const struct {
    const char* program;
    const char* exec_line;
  } cases[] = {
      {"/opt/My Apps/talvero", R"(Exec="/opt/My Apps/talvero" --background)"},
      {R"(/opt/a$b "c" `d` \e %f/talvero)",
       R"(Exec="/opt/a\\$b \\"c\\" \\`d\\` \\\\e %%f/talvero" --background)"},
      {"/opt/line\nbreak/talvero", R"(Exec="/opt/line\nbreak/talvero" --background)"},
  };
  for (const auto& c : cases) {
    auto r = write_autostart_entry(entry(), c.program, true);
    ASSERT_TRUE(r.ok()) << c.program;
    // The write answers with what it read back, so true means that the path survived the round
    // trip.
    EXPECT_TRUE(*r) << c.program;
    // The line feeds around the text make it match a whole line, not a part of a longer one.
    EXPECT_NE(read_file(entry()).find(std::string("\n") + c.exec_line + "\n"), std::string::npos)
        << read_file(entry());
    // In the first case "/opt/My" is what a split at the blank inside the quotes would give as the
    // program.
    EXPECT_FALSE(read_autostart_entry(entry(), "/opt/My").value()) << c.program;
  }
}

// The path has to be equal to the whole first argument: neither a longer path that begins with it
// nor its use as another program's argument counts.
TEST_F(AutostartTest, OnlyAnEntryThatStartsThisProgramReadsAsOn) {
  const std::string self = "/usr/lib/talvero/talvero";
  const struct {
    const char* name;
    std::string content;
    bool on;
  } cases[] = {
      {"quoted own path", "[Desktop Entry]\nExec=\"" + self + "\" --background\n", true},
      {"unquoted own path", "[Desktop Entry]\nType=Application\nExec = " + self + "\n", true},
      {"foreign program", "[Desktop Entry]\nExec=/usr/bin/other --background\n", false},
      {"own path as an argument", "[Desktop Entry]\nExec=/bin/sh \"" + self + "\"\n", false},
      {"a longer path", "[Desktop Entry]\nExec=\"" + self + "-old\" --background\n", false},
      {"hidden", "[Desktop Entry]\nExec=\"" + self + "\"\nHidden=true\n", false},
      {"other group", "[Desktop Action x]\nExec=\"" + self + "\"\n", false},
      {"no command", "[Desktop Entry]\nType=Application\n", false},
      {"open quote", "[Desktop Entry]\nExec=\"" + self + "\n", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    write_file(entry(), c.content);
    auto r = read_autostart_entry(entry(), self);
    // Even an open quote or an empty file is a plain "off"; errors are kept for files that cannot
    // be read.
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.on) << c.name;
  }
}

TEST_F(AutostartTest, FileSystemFailuresAnswerTheSystemsText) {
  fs::create_directories(entry() / "child");  // the entry is a folder that is not empty
  EXPECT_EQ(read_autostart_entry(entry(), "/x").error(), "autostart read failed: Is a directory");
  // The child matters here, since removing an empty folder would succeed.
  EXPECT_EQ(write_autostart_entry(entry(), "/x", false).error(),
            "autostart delete failed: Directory not empty");
  // The command passes the same text on as a JSON string.
  EXPECT_EQ(autostart_get().error(), Json("autostart read failed: Is a directory"));

  // With a regular file in the place of the parent folder, the entry cannot be created.
  fs::remove_all(dir_ / "autostart");
  write_file(dir_ / "autostart", "a file where the folder belongs");
  EXPECT_EQ(write_autostart_entry(entry(), "/x", true).error(),
            "autostart write failed: Not a directory");
  EXPECT_EQ(autostart_set(true).error(), Json("autostart write failed: Not a directory"));
}

}  // namespace
}  // namespace talvero::shell
