/*
 * Follows a correction through learning, rule building and replacement. The learning tests call
 * learn_from_correction on a profile file and check both the returned words and the file left
 * behind; the refresh tests write a log and a profile and compare the rules in CorrectionState;
 * the apply test puts rules straight into the state and needs no files. Failures are provoked with
 * broken JSON, directories, links to themselves and a file size limit, and the tests check that
 * the old profile or rules survive them.
 */
#include "talvero/engine/learning/learned_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "learning_test_env.h"
#include "talvero/engine/learning/corrections.h"
#include "talvero/engine/learning/profile.h"

namespace talvero::engine {
namespace {

namespace fs = std::filesystem;
using testing::DataRoot;

using Words = std::vector<std::string>;

// User and language are filled in so that comparing whole profiles also shows that learning a word
// leaves those members alone.
RawProfile with_vocabulary(Words words) { return {1, "Anna", "de", std::move(words)}; }

// Returns void because ASSERT_TRUE needs it; a failure ends this helper but not the test that
// called it.
void write_profile(const DataRoot& root, const RawProfile& profile) {
  ASSERT_TRUE(save_profile(root.profile(), profile).ok());
}

// Ends in a newline so that results can be joined into a log. The keys are not in the order the
// real log uses, which the reader doesn't mind.
std::string correction_line(std::string_view original, std::string_view corrected) {
  return to_compact_json(Json{
             {"ts", "2025-03-04T05:06:07Z"}, {"original", original}, {"corrected", corrected}}) +
         "\n";
}

TEST(LearnFromCorrectionTest, AddsNewLongWordsOnceAsFirstSpelled) {
  struct Case {
    const char* what;
    std::string original, corrected;
    std::optional<Words> vocabulary_before;  // nothing: no profile file
    Words learned;
    Words vocabulary_after;
  };
  const Case cases[] = {
      {"one new word",
       "ich nutze Kubernetis",
       "ich nutze Kubernetes",
       Words{"Grafana"},
       {"Kubernetes"},
       {"Grafana", "Kubernetes"}},
      {"already in the vocabulary, other case",
       "ich nutze Kubernetis",
       "ich nutze KUBERNETES",
       Words{"kubernetes"},
       {},
       {"kubernetes"}},
      {"case change of an original word", "kubernetes läuft", "Kubernetes läuft", Words{}, {}, {}},
      {"non-ASCII case change", "ÄRGER im Büro", "ärger im Büro", Words{}, {}, {}},
      {"repeated word, learned once",
       "das war es",
       "Grafana und grafana GRAFANA",
       Words{},
       {"Grafana"},
       {"Grafana"}},
      {"length in characters",
       "x",
       "Über äöü Ωmega",
       Words{},
       {"Über", "Ωmega"},
       {"Über", "Ωmega"}},
      {"full case mapping", "die strasse", "die Straße", Words{}, {"Straße"}, {"Straße"}},
      {"apostrophes",
       "x",
       "Peter's Peter\u2019s",
       Words{},
       {"Peter's", "Peter"},
       {"Peter's", "Peter"}},
  };
  for (const Case& c : cases) {
    DataRoot root;
    if (c.vocabulary_before) write_profile(root, with_vocabulary(*c.vocabulary_before));
    auto learned = learn_from_correction(c.original, c.corrected);
    ASSERT_TRUE(learned.ok()) << c.what;
    EXPECT_EQ(*learned, c.learned) << c.what;
    auto after = load_profile(root.profile());
    ASSERT_TRUE(after.ok() && after->has_value()) << c.what;
    // Compares the whole profile, so a lost user or language fails as well as a wrong vocabulary.
    EXPECT_EQ(**after, with_vocabulary(c.vocabulary_after)) << c.what;
  }
}

// With no file to load, learning starts from a version 1 profile; the members nobody set are
// written as null. "mit" stands in both texts and is too short anyway, so it is not learned.
TEST(LearnFromCorrectionTest, FirstWordCreatesTheProfile) {
  DataRoot root;
  auto learned = learn_from_correction("mit Kubernetis und Grafna", "mit Kubernetes und Grafana");
  ASSERT_TRUE(learned.ok());
  EXPECT_EQ(*learned, (Words{"Kubernetes", "Grafana"}));
  EXPECT_EQ(root.read_profile(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"user\": null,\n"
            "  \"language_bias\": null,\n"
            "  \"vocabulary\": [\n"
            "    \"Kubernetes\",\n"
            "    \"Grafana\"\n"
            "  ]\n"
            "}\n");
}

TEST(LearnFromCorrectionTest, KnownWordsStillSaveAndShortWordsTouchNothing) {
  DataRoot root;
  root.write_profile(R"({"vocabulary": ["Kubernetes"], "theme": "dunkel"})");
  // Kubernetes is new against the original and so gets past the early return, but the vocabulary
  // check then drops it. The save still runs with an empty result.
  auto again = learn_from_correction("Kubernetis", "Kubernetes");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  // Saved all the same: the unknown member is gone.
  EXPECT_EQ(root.read_profile().find("theme"), std::string::npos);

  DataRoot empty;
  // These words have at most three characters, so the call returns before any file access and not
  // even the profile's directory appears.
  auto short_words = learn_from_correction("ja so", "nee, wir ok");
  ASSERT_TRUE(short_words.ok());
  EXPECT_TRUE(short_words->empty());
  EXPECT_FALSE(fs::exists(empty.profile().parent_path()));
}

TEST(LearnFromCorrectionTest, AnUnreadableProfileIsLeftAloneAndNothingIsLearned) {
  struct Case {
    const char* what;
    std::string content;  // empty: a symbolic link to itself
    std::string error;
  };
  // The prefixes tell where loading stopped: broken JSON and a version that is not an integer fail
  // as "parse: ", while bytes that are not UTF-8 and a link loop fail as "io: ".
  const Case cases[] = {
      {"not JSON", "{\"user\": \"Anna\", ", "parse: "},
      {"wrong type", R"({"user": "Anna", "version": 1.5})", "parse: "},
      {"not UTF-8", "{\"user\": \"\xFF\"}", "io: stream did not contain valid UTF-8"},
      {"metadata unreadable", "", "io: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    DataRoot root;
    if (c.content.empty()) {
      fs::create_directories(root.profile().parent_path());
      fs::create_symlink(root.profile().filename(), root.profile());
    } else {
      root.write_profile(c.content);
    }
    ::testing::internal::CaptureStderr();
    auto learned = learn_from_correction("mit Kubernetis", "mit Kubernetes");
    std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(learned.ok()) << c.what;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the parser's message open.
    EXPECT_EQ(learned.error().rfind(c.error, 0), 0u) << c.what << ": " << learned.error();
    EXPECT_EQ(stderr_text,
              "[correction] profile could not be read, nothing learned: " + learned.error() + "\n")
        << c.what;
    // A link to itself has no content to compare; that it is still a link shows that no new file
    // was put in its place.
    if (c.content.empty()) {
      EXPECT_TRUE(fs::is_symlink(root.profile())) << c.what;
    } else {
      EXPECT_EQ(root.read_profile(), c.content) << c.what;
    }
  }
}

TEST(LearnFromCorrectionTest, AWordThatCouldNotBeStoredIsAFailure) {
  DataRoot root;
  // Room for the captured standard error, not for the grown profile.
  const std::string old =
      R"({"user": ")" + std::string(200, 'A') + R"(", "vocabulary": ["Kubernetes"]})";
  // Written before the limit is set. The limit equals this file's size, so a profile that also
  // holds Grafana no longer fits.
  root.write_profile(old);
  testing::FileSizeLimit limit(old.size());

  ::testing::internal::CaptureStderr();
  auto learned = learn_from_correction("mit Grafna", "mit Grafana");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[correction] profile save failed: io: File too large\n");
  ASSERT_FALSE(learned.ok());
  EXPECT_EQ(learned.error(), "io: File too large");
  // The failed save must leave the earlier file complete, not cut short or half written.
  EXPECT_EQ(root.read_profile(), old);

  // Nothing new to store: the failed save is logged, and no word is lost.
  ::testing::internal::CaptureStderr();
  auto known = learn_from_correction("mit Kubernetis", "mit Kubernetes");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(known.ok());
  EXPECT_TRUE(known->empty());
}

TEST(RefreshLearnedRulesTest, RulesFromSingleWordCorrectionsTowardsTheVocabulary) {
  struct Correction {
    std::string original, corrected;
  };
  struct Case {
    const char* what;
    std::vector<Correction> corrections;
    Words vocabulary;
    LearnedRules rules;
  };
  // Postgres is one edit from postgress and Postgrex two, both within the limit, so the conflict
  // case fails on the disagreement alone and not on distance.
  const Words vocabulary = {"Kubernetes", "Grafana", "Postgres", "Postgrex", "Müller", "日本語版"};
  // The edit limit is two: grefena to grafana changes two letters and gives a rule, grefeno
  // changes three and gives none. 文 and 版 differ in all three of their UTF-8 bytes, so the last
  // case passes only if the distance counts that as one character. Kat has three characters and
  // fails on length although its target Kate is in the vocabulary.
  const Case cases[] = {
      {"one word replaced",
       {{"ich nutze Kubernetis gern", "ich nutze Kubernetes gern"}},
       vocabulary,
       {{"kubernetis", "Kubernetes"}}},
      {"target in other case, spelled as the vocabulary",
       {{"KUBERNETIS läuft", "kubernetes läuft"}},
       vocabulary,
       {{"kubernetis", "Kubernetes"}}},
      {"two words changed", {{"Kubernetis und Grafna", "Kubernetes und Grafana"}}, vocabulary, {}},
      {"word added", {{"mit Kubernetis", "mit dem Kubernetes"}}, vocabulary, {}},
      {"word removed", {{"mit dem Kubernetis", "mit Kubernetes"}}, vocabulary, {}},
      {"case only", {{"mit kubernetes", "mit Kubernetes"}}, vocabulary, {}},
      {"short dictated word", {{"ein Kat", "ein Kate"}}, {"Kate"}, {}},
      {"three edits", {{"mit Grefeno", "mit Grafana"}}, vocabulary, {}},
      {"two edits", {{"mit Grefena", "mit Grafana"}}, vocabulary, {{"grefena", "Grafana"}}},
      {"target not in the vocabulary", {{"mit Kubernetis", "mit Kubernetes"}}, {"Grafana"}, {}},
      {"dictated word is a vocabulary word",
       {{"mit Kubernetis", "mit Kubernetes"}},
       {"Kubernetes", "KUBERNETIS"},
       {}},
      {"conflict stays, whatever follows",
       {{"mit Postgress", "mit Postgres"},
        {"mit Postgress", "mit Postgrex"},
        {"mit Postgress", "mit Postgres"}},
       vocabulary,
       {}},
      {"same target twice",
       {{"Postgress", "Postgres"}, {"postgress", "POSTGRES"}},
       vocabulary,
       {{"postgress", "Postgres"}}},
      {"last spelling of the vocabulary wins",
       {{"mit Kubernetis", "mit Kubernetes"}},
       {"kubernetes", "KuberNetes"},
       {{"kubernetis", "KuberNetes"}}},
      {"Unicode case", {{"Herr MÜLER", "Herr Müller"}}, vocabulary, {{"müler", "Müller"}}},
      {"edits counted in characters, not bytes",
       {{"新しい 日本語文", "新しい 日本語版"}},
       vocabulary,
       {{"日本語文", "日本語版"}}},
  };
  for (const Case& c : cases) {
    DataRoot root;
    std::string log;
    // Keeps the order of the case, since the conflict case needs its agreeing correction to come
    // after the contradicting one.
    for (const Correction& k : c.corrections) log += correction_line(k.original, k.corrected);
    root.write_corrections(log);
    write_profile(root, with_vocabulary(c.vocabulary));
    CorrectionState state;
    ASSERT_TRUE(refresh_learned_rules(state).ok()) << c.what;
    EXPECT_EQ(state.rules(), c.rules) << c.what;
  }
}

TEST(RefreshLearnedRulesTest, MissingFilesGiveNoRules) {
  DataRoot root;
  CorrectionState state;
  // An old rule is put in first to show that missing files count as a successful read of nothing
  // and clear the rules, unlike unreadable files, which keep them.
  state.replace_rules({{"alt", "Neu"}});
  ASSERT_TRUE(refresh_learned_rules(state).ok());
  EXPECT_TRUE(state.rules().empty());
}

// Each block breaks one of the two files and keeps the other valid, so the reported error can come
// only from the broken one.
TEST(RefreshLearnedRulesTest, UnreadableFilesKeepTheRules) {
  const LearnedRules kept = {{"kubernetis", "Kubernetes"}};
  {
    DataRoot root;
    write_profile(root, with_vocabulary({"Kubernetes"}));
    // The directory takes the log's path: it exists, so it is not treated as a missing log, but it
    // can't be read as a file.
    fs::create_directories(root.corrections());
    CorrectionState state;
    state.replace_rules(kept);
    auto refreshed = refresh_learned_rules(state);
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error(), "io: Is a directory");
    EXPECT_EQ(state.rules(), kept);
  }
  {
    DataRoot root;
    root.write_corrections(correction_line("mit Kubernetis", "mit Kubernetes"));
    fs::create_directories(root.profile().parent_path());
    // The log is read first and is fine here, so the rebuild fails at its second read, still ahead
    // of the swap.
    fs::create_symlink(root.profile().filename(), root.profile());
    CorrectionState state;
    state.replace_rules(kept);
    auto refreshed = refresh_learned_rules(state);
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error(), "io: Too many levels of symbolic links");
    EXPECT_EQ(state.rules(), kept);
  }
}

// A rebuild that read old files must not swap its rules in after one that read newer files.
// The first rebuild is held between its read (no vocabulary yet) and its swap; the profile gains
// the vocabulary word and a second rebuild starts. When nothing keeps the second out meanwhile
// (the rebuild lock is free), the first is held until the second has ended, the worst order;
// otherwise it goes on at once. Either way the rules at the end are those of the newest files.
TEST(RefreshLearnedRulesTest, RebuildsRunOneAfterAnother) {
  DataRoot root;
  root.write_corrections(correction_line("mit Kubernetis", "mit Kubernetes"));
  CorrectionState state;
  // Atomic because the hook runs on the main thread for the first rebuild and on the second thread
  // for the other.
  std::atomic<int> reads{0};
  std::promise<void> second_ended;
  Status<std::string> second_result = Unit{};
  std::thread second;
  state.after_rebuild_read = [&] {
    // The second rebuild runs this hook too and must pass straight through. Otherwise it would
    // assign a new thread over one still joinable, which ends the program.
    if (++reads != 1) return;
    // Comes after the first rebuild has read its files, so that one goes on with an empty
    // vocabulary and would swap in no rules.
    write_profile(root, with_vocabulary({"Kubernetes"}));
    second = std::thread([&] {
      second_result = refresh_learned_rules(state);
      second_ended.set_value();
    });
    // Asked from a third thread: this one may hold the lock.
    const bool lock_free = std::async(std::launch::async, [&] {
                             // If the probe does get the lock, it gives it up again when the
                             // lambda returns, so the second rebuild is not kept out by the test
                             // itself.
                             std::unique_lock probe(state.rebuild_mutex(), std::try_to_lock);
                             return probe.owns_lock();
                           }).get();
    // With the lock held by the first rebuild this is false. Waiting then would deadlock, because
    // the second rebuild can't end until this hook returns and the first one lets go.
    if (lock_free) second_ended.get_future().wait();
  };
  ASSERT_TRUE(refresh_learned_rules(state).ok());
  // Joining comes before second_result is read; it makes the other thread's plain write visible
  // here.
  second.join();
  EXPECT_EQ(reads.load(), 2);
  EXPECT_TRUE(second_result.ok());
  // An empty map here would mean that the first rebuild, with its old vocabulary, swapped last.
  EXPECT_EQ(state.rules(), (LearnedRules{{"kubernetis", "Kubernetes"}}));
}

TEST(ApplyLearnedRulesTest, ReplacesWholeWordsAndPassesAllElseThrough) {
  CorrectionState state;
  // The keys must be lower-case, because the lookup lower-cases the word from the text and then
  // needs an exact match.
  state.replace_rules({{"kubernetis", "Kubernetes"}, {"müler", "Müller"}});
  struct Case {
    std::string text, out;
    Words replacements;
  };
  const Case cases[] = {
      {"", "", {}},
      {"Kubernetis, läuft.", "Kubernetes, läuft.", {"Kubernetis→Kubernetes"}},
      {"KUBERNETIS!", "Kubernetes!", {"KUBERNETIS→Kubernetes"}},
      {"kubernetis", "Kubernetes", {"kubernetis→Kubernetes"}},
      {"Kubernetis's Pods", "Kubernetis's Pods", {}},
      {"Kubernetis\u2019s Pods", "Kubernetes\u2019s Pods", {"Kubernetis→Kubernetes"}},
      {"  \nKubernetis\t\r\nHerr MÜLER.",
       "  \nKubernetes\t\r\nHerr Müller.",
       {"Kubernetis→Kubernetes", "MÜLER→Müller"}},
      {"Kubernetis_x Kubernetisch", "Kubernetis_x Kubernetisch", {}},
      {"Kubernetis \xFF Kubernetis",
       "Kubernetes \xFF Kubernetes",
       {"Kubernetis→Kubernetes", "Kubernetis→Kubernetes"}},
  };
  for (const Case& c : cases) {
    AppliedRules applied = apply_learned_rules(state, c.text);
    EXPECT_EQ(applied.text, c.out) << c.text;
    EXPECT_EQ(applied.replacements, c.replacements) << c.text;
  }
}

// The lone brace is not valid JSON, so learning fails inside the engine. The feed turns that error
// into an empty list, and the broken profile stays on disk as it was.
TEST(HistoryCorrectionFeedTest, LearningFailureGivesNoWords) {
  DataRoot root;
  root.write_profile("{");
  CorrectionState state;
  HistoryCorrectionFeed feed(state);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(feed.learn_from_correction("mit Grafna", "mit Grafana").empty());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(root.read_profile(), "{");
}

}  // namespace
}  // namespace talvero::engine
