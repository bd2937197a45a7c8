/*
 * Checks the profile file, its JSON conversion and the load and save commands against real files.
 * A DataRoot points the store's paths at a private folder, so the commands, which take no path,
 * work on the same files the tests write and read. Failures are provoked with real file-system
 * states: a folder or a looping link in the file's place, or a file-size limit.
 */
#include "talvero/engine/learning/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "learning_test_env.h"
#include "talvero/engine/learning/learned_rules.h"
#include "talvero/engine/learning/profile_commands.h"
#include "talvero/store/data_files.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using testing::DataRoot;

// Compares the exact bytes and then loads them back. The cases cover escaping of quotes, backslash
// and line break while umlauts stay as they are, null for unset fields, the largest version, and
// an empty vocabulary that must not turn into null.
TEST(ProfileFileTest, WritesTheFileByteForByte) {
  struct Case {
    RawProfile profile;
    std::string file;
  };
  const Case cases[] = {
      {{1, "Anna", "de", std::vector<std::string>{"Kubernetes", "Grüße \"Ω\"\\\n"}},
       "{\n"
       "  \"version\": 1,\n"
       "  \"user\": \"Anna\",\n"
       "  \"language_bias\": \"de\",\n"
       "  \"vocabulary\": [\n"
       "    \"Kubernetes\",\n"
       "    \"Grüße \\\"Ω\\\"\\\\\\n\"\n"
       "  ]\n"
       "}\n"},
      {{std::nullopt, "Anna", std::nullopt, std::nullopt},
       "{\n"
       "  \"version\": null,\n"
       "  \"user\": \"Anna\",\n"
       "  \"language_bias\": null,\n"
       "  \"vocabulary\": null\n"
       "}\n"},
      {{4294967295u, std::nullopt, std::nullopt, std::vector<std::string>{}},
       "{\n"
       "  \"version\": 4294967295,\n"
       "  \"user\": null,\n"
       "  \"language_bias\": null,\n"
       "  \"vocabulary\": []\n"
       "}\n"},
  };
  for (const Case& c : cases) {
    // A new root for each case, so the save starts without a config folder and without a file from
    // the case before.
    DataRoot root;
    ASSERT_TRUE(save_profile(root.profile(), c.profile).ok());  // creates config/
    EXPECT_EQ(root.read_profile(), c.file);
    auto back = load_profile(root.profile());
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, c.profile);
  }
}

// Covers what a load forgives: repeated byte order marks, unknown members, nulls, and white space
// around the object. A profile of nulls equals a default one, but the result still has a value,
// because the file exists.
TEST(ProfileFileTest, ReadsLeniently) {
  struct Case {
    std::string file;
    RawProfile profile;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"user\": \"Anna\"}", {std::nullopt, "Anna"}},
      {R"({"user": "Anna", "theme": {"dark": true}, "vocabulary": ["a", "b"]})",
       {std::nullopt, "Anna", std::nullopt, std::vector<std::string>{"a", "b"}}},
      {R"({"version": null, "user": null, "language_bias": null, "vocabulary": null})", {}},
      {" {\"version\": 7}\n\n", {7}},
  };
  for (const Case& c : cases) {
    DataRoot root;
    root.write_profile(c.file);
    auto loaded = load_profile(root.profile());
    ASSERT_TRUE(loaded.ok()) << c.file << ": " << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, c.profile) << c.file;
  }
}

// An empty file and a bare null are errors, unlike a missing file. The list also holds a version
// one above the 32-bit range, a list with one item that is no string, a repeated key and text
// after the object; all must come back as kParse.
TEST(ProfileFileTest, RefusesWhatIsNoProfile) {
  const std::string parse_errors[] = {
      "",
      "null",
      "[]",
      R"({"version": 1.5})",
      R"({"version": -1})",
      R"({"version": 4294967296})",
      R"({"version": "1"})",
      R"({"vocabulary": ["a", 2]})",
      R"({"user": "a", "user": "b"})",
      R"({"user": "a"} x)",
  };
  for (const std::string& file : parse_errors) {
    DataRoot root;
    root.write_profile(file);
    auto loaded = load_profile(root.profile());
    ASSERT_FALSE(loaded.ok()) << file;
    EXPECT_EQ(loaded.error().kind, store::DataFileError::Kind::kParse) << file;
  }
}

// Separates the two answers of load_profile: success without a value when stat reports ENOENT or
// ENOTDIR, and an I/O error for the rest.
TEST(ProfileFileTest, NoFileIsNoProfileButAnUnreadableFileIsAnError) {
  DataRoot root;
  auto missing = load_profile(root.profile());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // "config" is a file: no profile can be there.
  talvero::testutil::write_file(root.profile().parent_path(), "x");
  auto under_file = load_profile(root.profile());
  ASSERT_TRUE(under_file.ok());
  EXPECT_FALSE(under_file->has_value());
  // The plain file must go, or create_directories in the loop below could not make the config
  // folder.
  fs::remove(root.profile().parent_path());

  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    std::string message;
  };
  // Each case stops load_profile at a later step. The link points to its own name, so stat fails
  // with ELOOP; a folder passes stat but cannot be read; the byte FF is read but fails the UTF-8
  // check.
  const Case cases[] = {
      {"metadata unreadable", [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
       "Too many levels of symbolic links"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory"},
      {"not UTF-8",
       [](const fs::path& p) { talvero::testutil::write_file(p, "{\"user\": \"\xFF\"}"); },
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    fs::create_directories(root.profile().parent_path());
    c.make(root.profile());
    auto loaded = load_profile(root.profile());
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_EQ(loaded.error(), store::DataFileError::io(c.message)) << c.what;
    // Clears the path for the next case, which puts something of another type there.
    fs::remove_all(root.profile());
  }
}

// A save that fails midway must leave the old bytes in place and nothing else in the folder.
TEST(ProfileFileTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  DataRoot root;
  const std::string old = "{\"user\": \"Anna\"}";
  root.write_profile(old);
  {
    // The old file is exactly 16 bytes long and the new one is longer, so the write fails with
    // EFBIG. The block lifts the limit before the checks.
    testing::FileSizeLimit limit(16);
    auto saved = save_profile(root.profile(), {1, "Anna", "de", std::vector<std::string>{"x"}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), store::DataFileError::io("File too large"));
  }
  EXPECT_EQ(root.read_profile(), old);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(root.profile().parent_path())) left.push_back(e);
  // The folder listing holds the profile alone, so a temporary file left by the writer would show
  // up here.
  EXPECT_EQ(left, std::vector<fs::path>{root.profile()});
}

// Calls the conversion directly, without a file, to pin the message texts: one names the member
// and what it expects, the other names the JSON type found in place of an object.
TEST(ProfileFromJsonTest, NamesTheMemberThatDoesNotFit) {
  EXPECT_EQ(profile_from_json(Json::parse(R"({"version": 1.5})")).error(),
            "invalid value for \"version\": expected null or an unsigned 32-bit integer");
  EXPECT_EQ(profile_from_json(Json("text")).error(),
            "invalid type: string, expected a profile object");
}

// Goes through the three answers of profile_load. The members come out in the fixed order of
// profile_json, not in the order of the file, and the unknown one is gone.
TEST(ProfileCommandsTest, LoadAnswersNullTheObjectOrTheErrorObject) {
  DataRoot root;
  EXPECT_EQ(*profile_load(), Json(nullptr));

  root.write_profile(R"({"vocabulary": ["Kubernetes"], "user": "Anna", "extra": 1})");
  EXPECT_EQ(to_compact_json(*profile_load()),
            R"({"version":null,"user":"Anna","language_bias":null,"vocabulary":["Kubernetes"]})");

  root.write_profile(R"({"version": -1})");
  auto broken = profile_load();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error()["kind"], "Parse");
  EXPECT_FALSE(broken.error()["message"].get<std::string>().empty());
}

// The rules depend on both the correction log and the vocabulary: the logged correction yields a
// rule only while its target word is in the saved profile. The rule's key is lower case, the
// replacement keeps its capital.
TEST(ProfileCommandsTest, SaveRebuildsTheRulesAndAFailedSaveKeepsThem) {
  DataRoot root;
  root.write_corrections(R"({"ts":"t","original":"mit Kubernetis","corrected":"mit Kubernetes"})"
                         "\n");
  CorrectionState state;

  ASSERT_TRUE(
      profile_save(state, {1, std::nullopt, std::nullopt, std::vector<std::string>{"Kubernetes"}})
          .ok());
  EXPECT_EQ(state.rules(), (LearnedRules{{"kubernetis", "Kubernetes"}}));

  // The vocabulary word goes: so does the rule towards it.
  ASSERT_TRUE(
      profile_save(state, {1, std::nullopt, std::nullopt, std::vector<std::string>{}}).ok());
  EXPECT_TRUE(state.rules().empty());

  // Brings the rule back, so that the failed save below has something to lose.
  ASSERT_TRUE(
      profile_save(state, {1, std::nullopt, std::nullopt, std::vector<std::string>{"Kubernetes"}})
          .ok());
  testing::FileSizeLimit limit(16);
  // Saving an empty profile fails at the write and returns before the rebuild. Had the rebuild run
  // on an empty vocabulary, the rule would be gone, as it was above.
  auto failed = profile_save(state, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(to_compact_json(failed.error()), R"({"kind":"Io","message":"File too large"})");
  EXPECT_EQ(state.rules(), (LearnedRules{{"kubernetis", "Kubernetes"}}));
}

// The save itself must succeed although the rebuild after it fails; the failure shows only in the
// session log.
TEST(ProfileCommandsTest, SaveLogsARebuildThatFails) {
  DataRoot root;
  fs::create_directories(root.corrections());  // the log cannot be read
  CorrectionState state;
  ASSERT_TRUE(profile_save(state, {}).ok());
  EXPECT_NE(
      root.log().find("[correction] learned rules could not be refreshed: io: Is a directory"),
      std::string::npos)
      << root.log();
}

// A vocabulary of a million ten-letter words: 13 MB as the request sends it, past 16 MiB in the
// pretty file, which profile_load could then no longer read. The save is refused with the
// reader's error and the file stays; so does a learned word that would take the file past it.
TEST(ProfileCommandsTest, AProfileItsReaderWouldRefuseIsNotSaved) {
  DataRoot root;
  CorrectionState state;
  const std::string before = R"({"version": 1, "user": "Ada", "vocabulary": ["Kubernetes"]})";
  root.write_profile(before);
  RawProfile big{1, "Ada", std::nullopt, std::vector<std::string>(1'000'000, "abcdefghij")};
  // Compact, a word takes 13 bytes: ten letters, two quotes and a comma. The pretty file adds four
  // spaces and a line break, 18 bytes a word, so about 18 MB against a bound of 16 MiB.
  ASSERT_LT(to_compact_json(profile_json(big)).size(), store::kMaxConfigFileBytes);
  auto refused = profile_save(state, big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(to_compact_json(refused.error()), R"({"kind":"Io","message":"File too large"})");
  EXPECT_EQ(root.read_profile(), before);
  // An ordinary save after the refusal still works and leaves a file that loads.
  ASSERT_TRUE(
      profile_save(state, {1, "Ada", std::nullopt, std::vector<std::string>{"Grafana"}}).ok());
  EXPECT_TRUE(load_profile(root.profile()).ok());

  // Just below the bound: one more learned word does not fit.
  RawProfile full{1, "Ada", std::nullopt, std::vector<std::string>{"x"}};
  // Measures the file with a one-letter word, P bytes. The replacement has bound - P - 2 letters,
  // so the file becomes P - 1 + bound - P - 2, three bytes below the bound.
  std::string pretty = to_pretty_json(profile_json(full)) + "\n";
  (*full.vocabulary)[0] = std::string(store::kMaxConfigFileBytes - pretty.size() - 2, 'x');
  ASSERT_TRUE(profile_save(state, full).ok());
  const std::string at_bound = root.read_profile();
  ::testing::internal::CaptureStderr();
  // Learning would add "Kubernetes" to the vocabulary, far more than the three bytes left. The
  // save inside it is refused, and the reason is looked for on stderr.
  auto learned = learn_from_correction("mit Kubernetis", "mit Kubernetes");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(learned.ok());
  EXPECT_NE(logged.find("[correction] profile save failed: io: File too large"), std::string::npos)
      << logged;
  EXPECT_EQ(root.read_profile(), at_bound);
  EXPECT_TRUE(load_profile(root.profile()).ok());
}

}  // namespace
}  // namespace talvero::engine
