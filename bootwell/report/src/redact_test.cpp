/*
 * A table of inputs pins down where a path starts and ends and how names are matched, with both
 * names passed in so that the result does not depend on the machine. A second test goes through
 * the platform lookup and steers it with environment variables.
 */
#include "talvero/bootwell/report/redact.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "talvero/common/testing.h"

namespace talvero::bootwell {
namespace {

// An empty user or host switches that replacement off, so the path cases show the path scan alone.
TEST(RedactText, PathsAndNames) {
  struct Case {
    const char* text;
    const char* user;
    const char* host;
    const char* redacted;
  };
  // Raw strings keep Windows backslashes readable. Where a case also needs a real line break, an
  // ordinary literal follows the raw one and the two are joined.
  const Case cases[] = {
      {R"(Fehler in C:\Users\x\file.txt: kaputt)", "", "", "Fehler in <local-path>: kaputt"},
      {R"(Datei "C:/Program Files/a b/c.dll" fehlt)", "", "", R"(Datei "<local-path>" fehlt)"},
      {R"(C:\My Folder\sub dir\file and more)", "", "", "<local-path>"},
      {"see https://example.org/x\tthen", "", "", "see http<local-path>\tthen"},
      {R"(\\server\share\x)"
       "\nnext",
       "", "", "<local-path>\nnext"},
      {R"(C:\a:b c)", "", "", "<local-path>"},
      {"Log: /home/anna/.local/share/Talvero/logs/setup.log", "", "", "Log: <local-path>"},
      {"/opt/x at start", "", "", "<local-path>"},
      {"~/venv/bin/python: not found", "", "", "<local-path>: not found"},
      {"python_executable='/srv/py/bin/python3' failed", "", "",
       "python_executable='<local-path>' failed"},
      {"(/tmp/a) [/tmp/b] x=/tmp/c", "", "", "(<local-path>) [<local-path>] x=<local-path>"},
      {"path (/srv/data/x) and [/srv/y] remain", "", "",
       "path (<local-path>) and [<local-path>] remain"},
      {"failed at `/srv/venv/bin/python3` with code 1", "", "",
       "failed at `<local-path>` with code 1"},
      {"Zeile 3:/srv/x/y.whl", "", "", "Zeile 3:<local-path>"},
      {"Fehler:C:\\tmp\\a: kaputt", "", "", "Fehler:<local-path>: kaputt"},
      {"(C:\\Program Files (x86)\\app) und mehr", "", "", "(<local-path>) und mehr"},
      {"{/srv/a} <~/b> ok", "", "", "{<local-path>} <<local-path>> ok"},
      {"(/srv/unclosed and more", "", "", "(<local-path>"},
      {"12:30 and a:b stay", "", "", "12:30 and a:b stay"},
      {"a,/tmp/c\rrest", "", "", "a,<local-path>\rrest"},
      {"a/b and 1/2 stay", "", "", "a/b and 1/2 stay"},
      {"~ and ~user/x stay", "", "", "~ and ~user/x stay"},
      {"ANNA hat Anna und anna", "anna", "", "<redacted> hat <redacted> und <redacted>"},
      {"aaa", "aa", "", "<redacted>a"},
      {"Anna at C:\\Users\\anna", "Anna", "", "<redacted> at <local-path>"},
      {"user \"Zoë\" and ZOË", "Zoë", "", "user \"<redacted>\" and ZOË"},
      {"PC-fehler auf pc", "   ", "pc", "<redacted>-fehler auf <redacted>"},
      {"nothing here", "", "", "nothing here"},
      {"", "anna", "pc", ""},
  };
  for (const Case& c : cases) {
    // The input is printed on failure, since the loop gives the cases no names of their own.
    EXPECT_EQ(redact_text_with(c.text, c.user, c.host), c.redacted) << c.text;
  }
}

// The user name changes three times within one process, so this passes only if it is looked up
// afresh for each call.
TEST(RedactText, UserNameFallsBackWhenUsernameIsUnset) {
  testutil::ScopedEnv computer("COMPUTERNAME", "machine-one");
  testutil::ScopedEnv username("USERNAME", std::nullopt);
  {
    // This override lives only in the inner block, so that the next check starts without it.
    testutil::ScopedEnv user("USER", "bobtheuser");
    EXPECT_EQ(redact_text("bobtheuser on machine-one"), "<redacted> on <redacted>");
  }
  testutil::ScopedEnv user("USER", std::nullopt);
  testutil::ScopedEnv logname("LOGNAME", std::nullopt);
  // With the variables gone, the name is expected from the password entry of the current user,
  // whatever it is on this machine.
  std::string from_password_entry = ::getpwuid(::getuid())->pw_name;
  EXPECT_EQ(redact_text("x " + from_password_entry + " y"), "x <redacted> y");
  // USERNAME is set again while its earlier guard is still alive.
  testutil::ScopedEnv set("USERNAME", "explicit-name");
  EXPECT_EQ(redact_text("explicit-name"), "<redacted>");
}

}  // namespace
}  // namespace talvero::bootwell
