// The diagnostics bundle on fake data and local folders, read back with the unzip tools: the
// summary, which files go in and in which order, the byte budgets and tails, the redaction of
// texts, the private files that never go in, and the archive's fixed times.
#include "talvero/setup/diagnostics/bundle.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "talvero/common/json.h"
#include "talvero/common/testing.h"
#include "testing/tool_output.h"

namespace talvero::setup::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScopedEnv;
using testutil::write_file;
using talvero::testing::tool_output;

// The session log of a day in March 2025.
std::string day_log(int day) { return fmt::format("logs/talvero-2025-03-{:02}.log", day); }

class BundleTest : public ::testing::Test {
 protected:
  BundleTest()
      : appdata_("APPDATA", (dir_ / "roaming").string()),
        local_env_("LOCALAPPDATA", std::nullopt),
        profile_("USERPROFILE", std::nullopt),
        config_("XDG_CONFIG_HOME", std::nullopt),
        data_("XDG_DATA_HOME", std::nullopt),
        home_("HOME", (dir_ / "home/ab").string()) {}

  fs::path data() const { return dir_ / "roaming/Talvero"; }
  fs::path local() const { return dir_ / "home/ab/.local/share/Talvero"; }

  // Builds the bundle and writes it where the tools can read it.
  void build() {
    std::string buffer;
    auto built = build_diagnostic_bundle(data(), local(), buffer);
    ASSERT_TRUE(built.ok()) << built.error();
    zip_ = (dir_ / "bundle.zip").string();
    write_file(zip_, buffer);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::string listing = tool_output("unzip", {"-Z1", zip_});
    for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos;
         at = end + 1) {
      out.push_back(listing.substr(at, end - at));
    }
    return out;
  }
  std::string entry(const std::string& name) const { return tool_output("unzip", {"-p", zip_, name}); }

  // Files with distinct times, the first given the newest.
  void write_aged(const std::vector<std::pair<fs::path, std::string>>& files) {
    auto t = fs::file_time_type::clock::now();
    for (const auto& [path, content] : files) {
      write_file(path, content);
      fs::last_write_time(path, t);
      t -= std::chrono::hours(1);
    }
  }

  testutil::TempDir dir_;
  ScopedEnv appdata_, local_env_, profile_, config_, data_, home_;
  std::string zip_;
};

TEST_F(BundleTest, WithNothingThereOnlyTheSummaryGoesIn) {
  build();
  EXPECT_THAT(names(), ElementsAre("diagnose/summary.json"));
  const std::string text = entry("diagnose/summary.json");
  auto summary = parse_json_strict(text);
  ASSERT_TRUE(summary.ok()) << text;
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary->items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("created_at", "data_root", "local_root", "runtime_python_exists",
                                "runtime_pyvenv_exists", "model_cache_exists",
                                "model_package_markers", "runtime_package_markers"));
  EXPECT_EQ((*summary)["data_root"], "%APPDATA%/Talvero");
  EXPECT_EQ((*summary)["local_root"], "~/.local/share/Talvero");
  EXPECT_EQ((*summary)["runtime_python_exists"], false);
  EXPECT_EQ((*summary)["model_cache_exists"], false);
  EXPECT_EQ((*summary)["model_package_markers"], Json::array());
  EXPECT_THAT(text, HasSubstr("\n  \"data_root\": "));  // indented by two
}

TEST_F(BundleTest, NewestFirstWithRedactedTextsAndNoPrivateFile) {
  const std::string home = (dir_ / "home/ab").string();
  const std::string secret = "meine geheime Diktatur";
  write_aged({
      {data() / "logs/talvero-2025-03-02.log",
       "[sidecar] hallucination (repeat): " + secret + "\n[setup] home " + home + "/x\n"},
      {local() / "logs/setup.log", "run uv: " + home + "/.local/share/Talvero/uv\n"},
      {data() / "config/settings.json", R"({"language": "de"})"},
      {data() / "logs/talvero-2025-03-01.log", "[app] older\n"},
      {local() / "runtime/pyvenv.cfg", "home = /usr/bin\n"},
      {local() / "runtime/.talvero-cpu.json", "{}"},
      {local() / "models/hf_cache/.talvero-parakeet.json", "{}"},
      {data() / "config/active-package.json", R"({"active": "cpu"})"},
      {data() / "installer-system-check.json", "{}"},
  });
  // Private files and everything else of the logs folder never go in, nor appear as skipped.
  for (const char* name :
       {"transcripts.jsonl", "corrections.jsonl", "transcripts.jsonl.123-0.tmp",
        "corrections.jsonl.77-3.tmp", "transcripts.jsonl.bak", "Transcripts.jsonl", "dump.bin",
        "talvero-2025-03-02.log.tmp", "talvero-latest.log"}) {
    write_file(data() / "logs" / name, secret + "\n");
  }
  write_file(data() / "config/profile.json", R"({"user": ")" + secret + R"("})");
  write_file(local() / "runtime/.talvero-not-a-marker.txt", "x");
  fs::create_directories(local() / "models/hf_cache/.talvero-folder.json");

  build();
  EXPECT_THAT(
      names(),
      ElementsAre("diagnose/summary.json", "logs/talvero-2025-03-02.log", "setup/setup.log",
                  "config/settings.json", "logs/talvero-2025-03-01.log", "runtime/pyvenv.cfg",
                  "runtime/.talvero-cpu.json", "models/hf_cache/.talvero-parakeet.json",
                  "config/active-package.json", "config/installer-system-check.json"));
  EXPECT_EQ(entry("logs/talvero-2025-03-02.log"),
            "[sidecar] hallucination (repeat): [Diktattext entfernt]\n[setup] home "
            "%USERPROFILE%/x\n");
  EXPECT_EQ(entry("setup/setup.log"), "run uv: %USERPROFILE%/.local/share/Talvero/uv\n");
  auto summary = parse_json_strict(entry("diagnose/summary.json")).value();
  EXPECT_EQ(summary["runtime_pyvenv_exists"], true);
  EXPECT_EQ(summary["model_cache_exists"], true);
  // A marker is listed by its name alone, also when it is a folder.
  EXPECT_EQ(summary["model_package_markers"],
            (Json{".talvero-folder.json", ".talvero-parakeet.json"}));
  EXPECT_EQ(summary["runtime_package_markers"], (Json{".talvero-cpu.json"}));

  const std::string whole = testutil::read_file(zip_) + tool_output("unzip", {"-p", zip_});
  EXPECT_THAT(whole, Not(HasSubstr(secret)));
  EXPECT_THAT(whole, Not(HasSubstr(home)));
  EXPECT_THAT(whole, Not(HasSubstr("/ab/")));
}

TEST_F(BundleTest, LargeFilesGoInAsTailsAndTheOldestFallOutOfTheBudget) {
  std::vector<std::pair<fs::path, std::string>> files;
  std::string big(5000000, 'a');
  big.replace(big.size() - 2000000, 2000000, std::string(2000000, 'z'));
  big[big.size() - 2000001] = '\n';  // the cut at a line start
  files.push_back({data() / "logs/talvero-2025-03-20.log", big});
  files.push_back({data() / "logs/talvero-2025-03-19.log", std::string(2000000, 'e')});
  // Ten more of 2,000,000: with the summary, the oldest no longer fits.
  for (int day = 18; day >= 9; --day) {
    files.push_back(
        {data() / day_log(day), std::string(2000000, static_cast<char>('a' + day % 26))});
  }
  files.push_back({local() / "runtime/pyvenv.cfg", "home = /usr/bin\n"});  // small, still fits
  write_aged(files);

  build();
  auto listed = names();
  EXPECT_EQ(listed[1], "logs/talvero-2025-03-20.log.tail.txt");
  EXPECT_EQ(listed[2], "logs/talvero-2025-03-19.log");
  EXPECT_EQ(entry("logs/talvero-2025-03-20.log.tail.txt"),
            "[gekürzt: letzte 2000000 Bytes]\n" + std::string(2000000, 'z'));
  EXPECT_EQ(entry("logs/talvero-2025-03-19.log"), std::string(2000000, 'e'));
  EXPECT_THAT(listed, ::testing::Contains("runtime/pyvenv.cfg"));
  EXPECT_THAT(listed, Not(::testing::Contains("logs/talvero-2025-03-09.log")));
  EXPECT_EQ(listed.back(), "diagnose/skipped-files.txt");
  EXPECT_EQ(entry("diagnose/skipped-files.txt"),
            "%APPDATA%/Talvero/logs/talvero-2025-03-09.log: ausgelassen, Einsendung sonst zu groß");
}

// A link in the data folders may point at anything the user can read (keys, another user's
// files): the bundle takes none, neither as a file nor as a folder on the way, and names each in
// its skipped list under the link's own name. A FIFO neither blocks the build nor goes in.
TEST_F(BundleTest, LinksAreNeverFollowedAndAreListedAsSkipped) {
  const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- geheim";
  const fs::path outside = dir_ / "elsewhere";
  write_file(outside / "id_ed25519", secret + "\n");
  write_file(outside / "config/settings.json", secret);
  write_file(outside / "logs/talvero-2025-03-09.log", secret + "\n");
  write_file(outside / "runtime/.talvero-cpu.json", secret);
  write_file(data() / "logs/talvero-2025-03-01.log", "[app] real log\n");
  fs::create_symlink(outside / "id_ed25519", data() / "logs/talvero-2025-03-02.log");
  fs::create_symlink(outside / "id_ed25519", data() / "installer-system-check.json");
  fs::create_symlink(outside / "config", data() / "config");  // a folder on the way
  fs::create_directories(local() / "runtime");
  fs::create_symlink(outside / "id_ed25519", local() / "runtime/pyvenv.cfg");
  fs::create_symlink(outside / "runtime/.talvero-cpu.json", local() / "runtime/.talvero-cpu.json");
  fs::create_directories(local() / "models");
  fs::create_symlink(outside / "runtime", local() / "models/hf_cache");
  ASSERT_EQ(::mkfifo((data() / "logs/talvero-2025-03-03.log").c_str(), 0600), 0);

  build();
  EXPECT_THAT(names(), ElementsAre("diagnose/summary.json", "logs/talvero-2025-03-01.log",
                                   "diagnose/skipped-files.txt"));
  const std::string whole = testutil::read_file(zip_) + tool_output("unzip", {"-p", zip_});
  EXPECT_THAT(whole, Not(HasSubstr("geheim")));
  const std::string skipped = entry("diagnose/skipped-files.txt");
  for (const char* line : {
           "%APPDATA%/Talvero/logs/talvero-2025-03-02.log: ausgelassen, Verknüpfung wird nicht "
           "verfolgt",
           "%APPDATA%/Talvero/config/settings.json: ausgelassen, Verknüpfung wird nicht verfolgt",
           "%APPDATA%/Talvero/installer-system-check.json: ausgelassen, Verknüpfung wird nicht "
           "verfolgt",
           "~/.local/share/Talvero/runtime/pyvenv.cfg: ausgelassen, Verknüpfung wird nicht "
           "verfolgt",
           "~/.local/share/Talvero/runtime/.talvero-cpu.json: ausgelassen, Verknüpfung wird nicht "
           "verfolgt",
           "~/.local/share/Talvero/models/hf_cache: ausgelassen, Verknüpfung wird nicht verfolgt",
       }) {
    EXPECT_THAT(skipped, HasSubstr(line));
  }
  EXPECT_THAT(skipped, Not(HasSubstr("elsewhere")));
  EXPECT_THAT(skipped, Not(HasSubstr("2025-03-03")));  // the FIFO is no file to take
}

// A session log's tail begins at a line start whenever its first line held dictated words: the
// cut must not leave words without the mark that redacts them. A line without any keeps the
// exact tail of 2,000,000 bytes.
TEST_F(BundleTest, ATailCutThroughDictatedWordsStartsAtTheNextLine) {
  struct Case {
    std::string cut_line_head;  // before the cut
    std::string cut_line_rest;  // after the cut, up to the line feed
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"[transcribe] hallucination (repeat): geheime ", "Worte hier", true},
      {"[transcribe] halluci", "nation (repeat): geheime Worte hier", true},
      {"[runtime] Nachbearbeitung ersetzt=geheim", "\u2192Geheim elapsed_us=4", true},
      {"[runtime] nachbearbeitung", " ersetzt=geheim\u2192Geheim elapsed_us=4", true},
      {std::string(70 * 1024, 'x'), "geheim, a line begun too far back to tell", true},
      {"[app] a plain ", "line that stays", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut_line_rest);
    const std::string after = "\n[app] next line\n";
    const std::string tail_end(2000000 - c.cut_line_rest.size() - after.size(), 'q');
    const std::string tail = c.cut_line_rest + after.substr(0, 1) + tail_end + after.substr(1);
    ASSERT_EQ(tail.size(), 2000000u);
    const std::string content = std::string(1000000, 'p') + "\n" + c.cut_line_head + tail;
    write_file(data() / "logs/talvero-2025-03-05.log", content);
    build();
    const std::string got = entry("logs/talvero-2025-03-05.log.tail.txt");
    EXPECT_THAT(got, Not(HasSubstr("geheim")));
    if (c.dropped) {
      const std::string kept = tail.substr(c.cut_line_rest.size() + 1);
      EXPECT_EQ(got, fmt::format("[gekürzt: letzte {} Bytes]\n", kept.size()) + kept);
    } else {
      EXPECT_EQ(got, "[gekürzt: letzte 2000000 Bytes]\n" + tail);
    }
  }
}

// Neither the files' own times nor an owner go out: every time field holds the local DOS epoch,
// every owner field zeros, in any time zone.
TEST_F(BundleTest, EntriesCarryTheDosEpochAndNoOwner) {
  write_file(data() / "logs/talvero-2025-03-02.log", "x\n");
  for (const char* tz : {"UTC", "America/Los_Angeles", "Asia/Tokyo"}) {
    ScopedEnv zone("TZ", tz);
    ::tzset();
    build();
    std::string info = tool_output("zipinfo", {"-v", zip_});
    std::size_t dos = 0, ut = 0;
    for (std::size_t at = 0, end; (end = info.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = info.substr(at, end - at);
      if (line.find("(DOS date/time):") != std::string::npos) {
        ++dos;
        EXPECT_THAT(line, HasSubstr(" 1980 Jan 1 00:00:00")) << tz;
      }
      if (line.find("(UT extra field modtime):") != std::string::npos &&
          line.find(" local") != std::string::npos) {
        ++ut;
        EXPECT_THAT(line, HasSubstr(" 1980 Jan 1 00:00:00 local")) << tz;
      }
    }
    EXPECT_EQ(dos, 2u) << tz;
    EXPECT_EQ(ut, 2u) << tz;
    // The Unix owner field, where libarchive writes one, holds uid 0 and gid 0 only.
    const std::string zero_owner =
        "(Unix UID/GID (any size)) and 11 data bytes:\n    01 04 00 00 00 00 04 00 00 00 00.";
    for (std::size_t at; (at = info.find(zero_owner)) != std::string::npos;) {
      info.erase(at, zero_owner.size());
    }
    EXPECT_THAT(info, Not(HasSubstr("UID/GID"))) << tz;
    EXPECT_THAT(info, HasSubstr("compression method:                             deflated"));
  }
  ::tzset();
}

}  // namespace
}  // namespace talvero::setup::diagnostics
