// The redaction of paths and texts: the user's folders in every form a log writes them, only
// at a component boundary, and the dictated words of logged recognition results.
#include "talvero/setup/diagnostics/redaction.h"

#include <gtest/gtest.h>

#include <optional>

#include "talvero/common/testing.h"

namespace talvero::setup::diagnostics {
namespace {

using testutil::ScopedEnv;

// Every folder variable unset but the ones a case names.
struct Folders {
  // A test must declare this before the variables it sets itself, because constructing it
  // afterwards would unset them again. All six matter, since redact_path tries each in turn and a
  // HOME left over from the machine could match a case's path.
  ScopedEnv appdata{"APPDATA", std::nullopt}, local{"LOCALAPPDATA", std::nullopt},
      profile{"USERPROFILE", std::nullopt}, config{"XDG_CONFIG_HOME", std::nullopt},
      data{"XDG_DATA_HOME", std::nullopt}, home{"HOME", std::nullopt};
};

// The first variable whose folder matches decides, so the nested folders show the order:
// "/home/ab/.config/Talvero" also lies under HOME, but XDG_CONFIG_HOME is tried before it.
TEST(RedactPathTest, KnownFoldersBecomePlaceholdersOnlyAtAComponentBoundary) {
  Folders none;
  ScopedEnv appdata("APPDATA", "/srv/roam");
  // The trailing slash is deliberate. It is stripped before the comparison, so the remainder
  // "/Talvero" keeps its own slash and the result has exactly one.
  ScopedEnv config("XDG_CONFIG_HOME", "/home/ab/.config/");
  ScopedEnv data("XDG_DATA_HOME", "/home/ab/.local/share");
  ScopedEnv home("HOME", "/home/ab");
  struct Case {
    std::string path;
    std::string redacted;
  };
  // A match must end at a component: "/srv/roam" is a prefix of "/srv/roaming/Talvero", but the
  // character after its 9 is "i", so the path falls through to the ellipsis and its last
  // component. "/" has no file name at all, which leaves the bare ellipsis.
  const std::vector<Case> cases = {
      {"/srv/roam/Talvero", "%APPDATA%/Talvero"},
      {"/srv/roam", "%APPDATA%"},
      {"/srv/roaming/Talvero", "…/Talvero"},
      {"/home/ab/.config/Talvero", "%XDG_CONFIG_HOME%/Talvero"},
      {"/home/ab/.local/share/Talvero/logs/setup.log", "%XDG_DATA_HOME%/Talvero/logs/setup.log"},
      {"/home/ab/notes/x.log", "~/notes/x.log"},
      {"/home/abc/notes/x.log", "…/x.log"},  // another user's folder: its name stays out
      {"/home/ab", "~"},
      {"/opt/other/file.json", "…/file.json"},
      {"/", "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_path(c.path), c.redacted) << c.path;
}

// USERPROFILE and HOME hold the same folder, so only the order of the lookup can tell them apart.
// "/data/local/Talvero" lies under all three values and would become "%USERPROFILE%/local/Talvero"
// if LOCALAPPDATA were not tried first.
TEST(RedactPathTest, TheWindowsVariablesComeFirstWhenSet) {
  Folders none;
  ScopedEnv local("LOCALAPPDATA", "/data/local");
  ScopedEnv profile("USERPROFILE", "/data");
  ScopedEnv home("HOME", "/data");
  EXPECT_EQ(redact_path("/data/local/Talvero"), "%LOCALAPPDATA%/Talvero");
  EXPECT_EQ(redact_path("/data/x"), "%USERPROFILE%/x");
}

// With USERPROFILE unset the folder comes from HOME, yet the placeholder stays %USERPROFILE%,
// unlike the "~" of redact_path.
TEST(ProfileRedactionTest, TheHomeFolderInEveryWrittenForm) {
  Folders none;
  ScopedEnv home("HOME", "/home/j\xc3\xb6rg");
  struct Case {
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"open /home/j\xc3\xb6rg/.config/x failed", "open %USERPROFILE%/.config/x failed"},
      {"/HOME/J\xc3\xb6RG/x", "%USERPROFILE%/x"},  // ASCII letters in any case
      {R"({"path":"\/home\/j\u00f6rg\/x"})", R"({"path":"%USERPROFILE%\/x"})"},
      {R"({"path":"/home/j\u00F6rg/x"})", R"({"path":"%USERPROFILE%/x"})"},
      {"\\home\\j\xc3\xb6rg\\x", "%USERPROFILE%\\x"},
      {"\\\\home\\\\j\xc3\xb6rg\\\\x", "%USERPROFILE%\\\\x"},
      {"file=%2Fhome%2Fj%C3%B6rg%2Fx&y", "file=%USERPROFILE%%2Fx&y"},
      {"file=%2fhome%2fj%c3%b6rg", "file=%USERPROFILE%"},
      {"cwd /home/j\xc3\xb6rg\n", "cwd %USERPROFILE%\n"},
      {"twice /home/j\xc3\xb6rg/a /home/j\xc3\xb6rg/b", "twice %USERPROFILE%/a %USERPROFILE%/b"},
      // longer names are other folders, left whole rather than garbled
      {"/home/j\xc3\xb6rgen/x", "/home/j\xc3\xb6rgen/x"},
      {"/home/j\xc3\xb6rg.old/x", "/home/j\xc3\xb6rg.old/x"},
      {"/home/j\xc3\xb6rg_2", "/home/j\xc3\xb6rg_2"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_profile_folder(c.text), c.redacted) << c.text;
}

// HOME is read only when USERPROFILE has no value, so "/home/other/x" passes through unchanged
// here.
TEST(ProfileRedactionTest, UserProfileWinsOverHomeInItsWindowsForms) {
  Folders none;
  ScopedEnv profile("USERPROFILE", "C:\\Users\\Ab");
  ScopedEnv home("HOME", "/home/other");
  struct Case {
    std::string text;
    std::string redacted;
  };
  // Each notation is derived from the one value: backslashes doubled for JSON, turned into
  // slashes, or percent-encoded, where ":" is %3A and "\" is %5C. In "Abc" the "c" after the match
  // continues the name, so that folder stays.
  const std::vector<Case> cases = {
      {"C:\\Users\\Ab\\AppData", "%USERPROFILE%\\AppData"},
      {"c:\\users\\ab\\AppData", "%USERPROFILE%\\AppData"},
      {R"("C:\\Users\\Ab\\AppData")", R"("%USERPROFILE%\\AppData")"},
      {"C:/Users/Ab/AppData", "%USERPROFILE%/AppData"},
      {"C%3A%5CUsers%5CAb%5CAppData", "%USERPROFILE%%5CAppData"},
      {"C:\\Users\\Abc\\AppData", "C:\\Users\\Abc\\AppData"},
      {"/home/other/x", "/home/other/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_profile_folder(c.text), c.redacted) << c.text;
}

TEST(ProfileRedactionTest, WithoutAProfileFolderOrWithTheRootNothingChanges) {
  Folders none;
  EXPECT_EQ(redact_profile_folder("/home/ab/x"), "/home/ab/x");
  // Stripping separators stops at one character, so the value stays "/" and the check for fewer
  // than two characters returns the text as it came.
  ScopedEnv home("HOME", "/");
  EXPECT_EQ(redact_profile_folder("/home/ab/x"), "/home/ab/x");
}

// Marks are searched in a lower-cased copy, but the output is cut from the original line, so the
// mark keeps its spelling. A redacted line ends in a bare "\n" even if it came with "\r\n"; lines
// without a mark are copied with their ending.
TEST(DictationRedactionTest, TheWordsAfterTheirMarksGo) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  // The closing "): " counts only after the opening mark, so the earlier "x): " is ignored. If
  // both marks occur, the first one decides. The timing is kept only when digits run to the line's
  // end: "12ms" goes with the words, and of two timings just the last, "elapsed_us=3", survives.
  const std::vector<Case> cases = {
      {"[sidecar] hallucination (repeat): hallo welt\n",
       "[sidecar] hallucination (repeat): [Diktattext entfernt]\n"},
      {"a hallucination (x): secret words\r\nnext line\n",
       "a hallucination (x): [Diktattext entfernt]\nnext line\n"},
      {"hallucination (x): last line without feed", "hallucination (x): [Diktattext entfernt]"},
      {"hallucination (open but never closed\n", "hallucination (open but never closed\n"},
      {"no mark (x): here\n", "no mark (x): here\n"},
      {"x): before hallucination (y): words\n",
       "x): before hallucination (y): [Diktattext entfernt]\n"},
      // the marks in any case
      {"[transcribe] reason: Hallucination (repeat): hallo welt\n",
       "[transcribe] reason: Hallucination (repeat): [Diktattext entfernt]\n"},
      {"HALLUCINATION (X): WORTE", "HALLUCINATION (X): [Diktattext entfernt]"},
      // learned replacements are dictated words too; the timing after them is the program's
      {"[runtime] nachbearbeitung ersetzt=Maier\u2192Meier, gehts\u2192geht's elapsed_us=42\n",
       "[runtime] nachbearbeitung ersetzt=[Diktattext entfernt] elapsed_us=42\n"},
      {"[runtime] Nachbearbeitung Ersetzt=a\u2192b elapsed_us=7\r\nnext\n",
       "[runtime] Nachbearbeitung Ersetzt=[Diktattext entfernt] elapsed_us=7\nnext\n"},
      {"[runtime] nachbearbeitung ersetzt=x elapsed_us=1\u2192y elapsed_us=3",
       "[runtime] nachbearbeitung ersetzt=[Diktattext entfernt] elapsed_us=3"},
      {"[runtime] nachbearbeitung ersetzt=x\u2192y elapsed_us=12ms\n",
       "[runtime] nachbearbeitung ersetzt=[Diktattext entfernt]\n"},
      {"[runtime] nachbearbeitung ersetzt=hallucination (a): b\n",
       "[runtime] nachbearbeitung ersetzt=[Diktattext entfernt]\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_dictation_text(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace talvero::setup::diagnostics
