/*
 * Tests the fetch at two levels. Marker parsing and percent arithmetic are checked on plain
 * values; the rest starts python3 with the generated script and looks at the files on disk, the
 * updates gathered in the sink, the recorded library calls and the setup log. The fixture's
 * prefetch runs the fetch between milestones 13 and 14, and its helpers read byte counts back from
 * the sink and expected sizes from the manifest. Later tests change what the hub answers or
 * tighten the inactivity bound before the run starts. The last one runs just the prelude's byte
 * counter on a folder of its own.
 */
#include "talvero/bootwell/pipeline/model_prefetch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline_test_support.h"
#include "talvero/bootwell/files/files.h"

namespace talvero::bootwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kFixtures;
using ::testing::Not;
using ::testing::StartsWith;

// The accepted rows cover blanks around and between the numbers, a leading plus and a done above
// its total. The refused ones cover a zero total, a word that is no number, a third word, a minus,
// a number beyond 64 bits, the wrong case and a progress bar of the hub library.
TEST(BytesMarkerTest, OnlyWellFormedMarkersCount) {
  struct Case {
    const char* line;
    // Done and total in that order; nullopt means the line must be refused.
    std::optional<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"TALVERO-BYTES 350000000 700000000", std::pair<uint64_t, uint64_t>{350000000, 700000000}},
      {"  TALVERO-BYTES +5\t+10 \r", std::pair<uint64_t, uint64_t>{5, 10}},
      {"TALVERO-BYTES 900 700", std::pair<uint64_t, uint64_t>{700, 700}},
      {"TALVERO-BYTES 0 0", std::nullopt},
      {"TALVERO-BYTES x 700", std::nullopt},
      {"TALVERO-BYTES 1 2 3", std::nullopt},
      {"TALVERO-BYTES -1 2", std::nullopt},
      {"TALVERO-BYTES 1 99999999999999999999999", std::nullopt},
      {"talvero-bytes 1 2", std::nullopt},
      {"Fetching 6 files: 100%|██████████| 6/6", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_bytes_marker(c.line);
    // Stops the test on a mismatch, so c.want is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->done, c.want->first) << c.line;
      EXPECT_EQ(got->total, c.want->second) << c.line;
    }
  }
}

TEST(ModelPrefetchProgressTest, BytesAndTicks) {
  // Builds the marker directly, without the parser and its cap, so the caller has to pass a total
  // above 0.
  auto bytes = [](InstallProfile p, uint64_t done, uint64_t total) {
    const Milestones& m = milestones(p);
    return model_prefetch_progress(p, m[13], m[14], {.bytes = BytesMarker{done, total}});
  };
  ProgressUpdate half = bytes(InstallProfile::kCpu, 350000000, 700000000);
  // The step runs from 26 to 98, 72 points; half the bytes add 36.
  EXPECT_EQ(half.percent, 62);
  EXPECT_EQ(half.stage, "model");
  EXPECT_EQ(half.message, "Die Erkennung wird vorbereitet.");
  EXPECT_EQ(half.detail, "Talvero lädt die Erkennung auf deinen PC.");
  EXPECT_EQ(half.bytes_done, 350000000u);
  EXPECT_EQ(half.bytes_total, 700000000u);
  EXPECT_EQ(half.download_index, 1);
  EXPECT_EQ(half.download_count, 1);
  EXPECT_EQ(bytes(InstallProfile::kCpu, 700, 700).percent, 98);
  ProgressUpdate gpu = bytes(InstallProfile::kNvidiaGpu, 1, 2);
  // The start of 68 plus half of the GPU stretch. It is shorter than the CPU one, as more
  // downloads come before it.
  EXPECT_EQ(gpu.percent, 68 + 15);
  EXPECT_EQ(gpu.download_index, 3);
  EXPECT_EQ(gpu.download_count, 3);

  // One tick adds 1 point and ten add 6, so the creep slows down. At 300 ticks it has reached the
  // span and is cut to 72 points; the largest possible tick shows that nothing wraps on the way.
  struct Tick {
    uint64_t n;
    int percent;
  } ticks[] = {{1, 27}, {2, 28}, {10, 32}, {300, 98}, {UINT64_MAX, 98}};
  for (const Tick& t : ticks) {
    ProgressUpdate u = model_prefetch_progress(InstallProfile::kCpu, 26, 98, {.tick = t.n});
    EXPECT_EQ(u.percent, t.percent) << t.n;
    EXPECT_EQ(u.detail, "Talvero bereitet die Erkennung vor, damit der erste Start sauber klappt.");
    EXPECT_FALSE(u.bytes_done.has_value());
    EXPECT_FALSE(u.download_index.has_value());
  }
  // With start 98 and end 26 the span is 0, so the tick adds nothing and the bar stays at start.
  EXPECT_EQ(model_prefetch_progress(InstallProfile::kCpu, 98, 26, {.tick = 3}).percent, 98)
      << "a negative span counts as 0";
}

// The real script with this machine's python3 and the stand-in hub libraries on PYTHONPATH,
// against the loopback hub, into a cache below the awkward home folder.
class ModelPrefetchTest : public testing::PipelineTest {
 protected:
  ModelPrefetchTest()
      : python_path_("PYTHONPATH",
                     (kFixtures / "install").string() + ":" + (kFixtures / "recognizer").string()),
        layout_(layout(InstallProfile::kCpu)) {}

  // Each call gets its own runner, but sink_ belongs to the fixture, so updates of a second call
  // in one test are appended to those of the first.
  RunResult prefetch(InstallProfile profile, RunnerLimits limits) {
    ToolRunner runner(layout_.setup_log, platform::system_process_spawner(), limits);
    const Milestones& m = milestones(profile);
    return prefetch_model(runner, "/usr/bin/python3", profile, layout_.model_cache, m[13], m[14],
                          sink_);
  }
  RunResult prefetch(InstallProfile profile) { return prefetch(profile, settings_.limits); }

  // Byte updates in the order they were emitted. Ticks leave bytes_done empty and are skipped;
  // bytes_total can be dereferenced because model_prefetch_progress sets both fields together.
  std::vector<BytesMarker> markers() const {
    std::vector<BytesMarker> out;
    for (const ProgressUpdate& u : sink_.updates) {
      if (u.bytes_done) out.push_back({*u.bytes_done, *u.bytes_total});
    }
    return out;
  }
  // Sums the sizes in the fixture's manifest. An empty list of names means every file of the
  // repository, which matches the Whisper part, where no name filter is passed to the size query.
  uint64_t repo_bytes(const std::string& repo, const std::vector<std::string>& names) const {
    uint64_t total = 0;
    for (const Json& f : fixture_.manifest()["repos"][repo]["files"]) {
      if (names.empty() || std::find(names.begin(), names.end(), f["name"]) != names.end()) {
        total += f["size"].get<uint64_t>();
      }
    }
    return total;
  }

  // A member and not a local of the constructor, so that PYTHONPATH stays changed while the test
  // body starts its child processes.
  testutil::ScopedEnv python_path_;
  InstallLayout layout_;
};

// The same six names as the list in the Parakeet part of the script. A file added there has to be
// added here too, or the expected total no longer fits the markers.
const std::vector<std::string> kOnnxFiles = {"config.json",
                                             "config.yaml",
                                             "encoder-model.onnx",
                                             "encoder-model.onnx.data",
                                             "decoder_joint-model.onnx",
                                             "vocab.txt"};

TEST_F(ModelPrefetchTest, CpuFetchesTheListedOnnxFilesIntoTheFolderAndLoadsThem) {
  ASSERT_TRUE(prefetch(InstallProfile::kCpu).ok()) << testing::log_text(layout_.setup_log);
  fs::path folder = parakeet_onnx_folder(layout_.model_cache);
  // The path holds an apostrophe, spaces and letters outside ASCII, so a successful run shows that
  // it reached Python unharmed as an argument.
  EXPECT_THAT(folder.string(), HasSubstr("O'Brien Zoë Ünal"));
  for (const std::string& name : kOnnxFiles) {
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  }
  // The repository is fetched with allow_patterns, which leaves out whatever the list does not
  // name.
  EXPECT_FALSE(fs::exists(folder / "README.md")) << "only the listed files";

  std::vector<BytesMarker> seen = markers();
  ASSERT_FALSE(seen.empty());
  const uint64_t total = repo_bytes(std::string(kParakeetOnnxRepo), kOnnxFiles);
  // The closing marker is written with done equal to total after the reporting thread was joined,
  // so the last byte update has to show the full count.
  EXPECT_EQ(seen.back().done, total);
  EXPECT_EQ(seen.back().total, total) << "the size query counted the listed files only";
  // Arrivals in the script add up rises and ignore drops, so done may stand still but not fall.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].done, seen[i - 1].done);
  // The model loads after the last marker: the ticks meanwhile stay at its percent.
  bool after_bytes = false;
  for (const ProgressUpdate& u : sink_.updates) {
    // A tick's empty optional does not compare equal to a number, so the flag is raised by a byte
    // update and then stays up for the ticks that follow.
    if (u.bytes_done == total) after_bytes = true;
    if (after_bytes) {
      EXPECT_EQ(u.percent, 98);
    }
  }

  bool loaded = false;
  for (const Json& call : asr_calls()) {
    if (call["call"] == "onnx_asr.load_model") {
      // The flag is needed because the checks inside the loop would pass without running if the
      // model had not been loaded.
      loaded = true;
      EXPECT_EQ(call["model"], "nemo-parakeet-tdt-0.6b-v3");
      EXPECT_EQ(call["path"], folder.string());
    }
  }
  EXPECT_TRUE(loaded);
  EXPECT_THAT(testing::log_text(layout_.setup_log), HasSubstr("\nprefetch model ok\n"));
}

// One script text serves every user and path of a profile. A value pasted into the source would
// need quoting for Python, and the apostrophe in the cache path would end a string literal.
TEST_F(ModelPrefetchTest, TheScriptCarriesNoValueAndTheChildGetsTheFetchEnvironment) {
  for (InstallProfile profile : {InstallProfile::kCpu, InstallProfile::kNvidiaGpu}) {
    std::string script = prefetch_script(profile);
    EXPECT_THAT(script, Not(HasSubstr("O'Brien"))) << "the cache reaches it as an argument";
    EXPECT_THAT(script, Not(HasSubstr("openai/whisper")));
    EXPECT_THAT(script, Not(HasSubstr("parakeet-tdt-0.6b-v3-onnx")));
    EXPECT_THAT(script, HasSubstr("sys.argv[1]"));
  }
  // Cache first, model second, as the Whisper part unpacks them.
  EXPECT_EQ(
      prefetch_values(InstallProfile::kNvidiaGpu, layout_.model_cache),
      (std::vector<std::string>{layout_.model_cache.string(), "openai/whisper-large-v3-turbo"}));
  using Env = std::pair<std::string, std::string>;
  std::string cache = layout_.model_cache.string();
  // Compares a vector, so the order of the entries counts as well as their content.
  EXPECT_EQ(prefetch_environment(layout_.model_cache),
            (std::vector<Env>{{"HF_HOME", cache},
                              {"HF_HUB_CACHE", cache},
                              {"HF_HUB_DISABLE_XET", "1"},
                              {"HF_XET_DISABLE", "1"},
                              {"HF_HUB_DISABLE_TELEMETRY", "1"},
                              {"PYTHONUTF8", "1"},
                              {"PYTHONIOENCODING", "utf-8"}}));
}

TEST_F(ModelPrefetchTest, NvidiaGpuFillsTheHubCacheLayoutAndLoadsTheVoiceModel) {
  ASSERT_TRUE(prefetch(InstallProfile::kNvidiaGpu).ok()) << testing::log_text(layout_.setup_log);
  fs::path repo = layout_.model_cache / "models--openai--whisper-large-v3-turbo";
  // The hub cache keeps the commit of a branch in refs and the files below snapshots under that
  // commit, so the folder to check is known after reading this file.
  std::string commit = testutil::read_file(repo / "refs" / "main");
  EXPECT_EQ(commit, fixture_.manifest()["repos"]["openai/whisper-large-v3-turbo"]["commit"]);
  fs::path snapshot = repo / "snapshots" / commit;
  EXPECT_TRUE(fs::is_regular_file(snapshot / "config.json"));
  EXPECT_TRUE(fs::is_regular_file(snapshot / "tokenizer.json"));
  // Follows the link, so it measures the stored blob and not the link itself; 16u << 20 is 16 MiB.
  EXPECT_GE(fs::file_size(snapshot / "model.safetensors"), 16u << 20);
  EXPECT_TRUE(fs::is_symlink(snapshot / "model.safetensors")) << "a link into blobs/";

  std::vector<BytesMarker> seen = markers();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().total, repo_bytes("openai/whisper-large-v3-turbo", {}))
      << "all files of the repository";
  EXPECT_EQ(seen.back().done, seen.back().total);
  std::vector<std::string> calls;
  for (const Json& call : asr_calls()) calls.push_back(call["call"].get<std::string>());
  // The order matters: processor, then model, then voice model. The last is loaded after the
  // closing byte marker, so it is covered by ticks.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"transformers.AutoProcessor.from_pretrained",
                                      "transformers.AutoModelForSpeechSeq2Seq.from_pretrained",
                                      "silero_vad.load_silero_vad"}));
}

// Both failures happen inside the Python process. They check that its own message reaches the
// caller within the runner's text, behind the step's label and with the path of the log.
TEST_F(ModelPrefetchTest, FailuresAreTheRunnersText) {
  {
    SCOPED_TRACE("the voice model does not load");
    // Limited to this block, so the hub case below runs without the forced failure.
    testutil::ScopedEnv fail("TALVERO_FAKE_ASR_FAIL", "vad");
    auto result = prefetch(InstallProfile::kNvidiaGpu);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), StartsWith("prefetch model: "));
    EXPECT_THAT(result.error(), HasSubstr("fake failure while loading the Silero VAD model"));
    EXPECT_THAT(result.error(), HasSubstr(". Log: " + layout_.setup_log.string()));
  }
  {
    SCOPED_TRACE("the hub refuses a file");
    fixture_.fail_hub_file(std::string(kParakeetOnnxRepo), "vocab.txt", 500);
    auto result = prefetch(InstallProfile::kCpu);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error(), HasSubstr("HTTP Error 500"));
  }
}

// Markers alone must not count as life: the reporting thread prints one about every second even
// when nothing arrives, so the bound has to look at whether the numbers and the folder change.
TEST_F(ModelPrefetchTest, AFetchWhoseBytesStopRisingIsEnded) {
  // The big file never arrives: the markers keep coming with the same done.
  std::string big;
  for (const Json& f : fixture_.manifest()["repos"][std::string(kParakeetOnnxRepo)]["files"]) {
    if (f["name"] == "encoder-model.onnx.data") big = f["name"];
  }
  // Replaces the answer for the big file alone; the small files still arrive, so the fetch makes
  // some progress before it stalls.
  fixture_.server().route("/cdn/" + std::string(kParakeetOnnxRepo) + "/" + big,
                          [](const talvero::testing::LoopbackRequest&) {
                            return talvero::testing::LoopbackReply::hang();
                          });
  RunnerLimits limits = settings_.limits;
  // Also fixes the expected text: 1500 ms is printed as 1.5 s.
  limits.inactivity = 1500ms;
  auto started = std::chrono::steady_clock::now();
  auto result = prefetch(InstallProfile::kCpu, limits);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), StartsWith("prefetch model: timed out after 1.5 s"));
  // Generous for a slow machine, yet far too short for a run that had waited for the hard cap
  // derived from the expected bytes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The hub lists no size for the two big files, so the markers stop at the small files' total
// at once; the big ones still come, slowly. The bytes arriving keep the fetch alive.
TEST_F(ModelPrefetchTest, AFetchWhoseMarkersStopAtAShortTotalLivesWhileBytesArrive) {
  const std::string repo(kParakeetOnnxRepo);
  // A file without a size counts as 0 in the script's sum. The sum is still above 0, so the
  // built-in estimate is not used and the total stays too small.
  fixture_.hide_hub_sizes(repo, {"encoder-model.onnx", "encoder-model.onnx.data"});
  fixture_.server().set_rate_limit(3u << 20);  // about 6 s for each big file
  RunnerLimits limits = settings_.limits;
  // About half the time one big file takes, so the run could not get through on markers that stand
  // still at their total.
  limits.inactivity = 3s;
  ASSERT_TRUE(prefetch(InstallProfile::kCpu, limits).ok()) << testing::log_text(layout_.setup_log);
  const uint64_t small =
      repo_bytes(repo, {"config.json", "config.yaml", "decoder_joint-model.onnx", "vocab.txt"});
  ASSERT_FALSE(markers().empty());
  // Every marker carries the short total, which confirms that the situation under test really
  // occurred.
  for (const BytesMarker& m : markers()) EXPECT_EQ(m.total, small);
  // The full size on disk shows that the fetch ran to its end, long after the markers had nothing
  // more to report.
  EXPECT_EQ(fs::file_size(parakeet_onnx_folder(layout_.model_cache) / "encoder-model.onnx.data"),
            repo_bytes(repo, {"encoder-model.onnx.data"}));
}

TEST_F(ModelPrefetchTest, TheHardCapComesFromTheExpectedBytes) {
  // Taken from the download plan by the percent at which the model step ends. A 0 here would mean
  // that no stretch ends there, and the cap would shrink to 600 s.
  EXPECT_EQ(prefetch_expected_bytes(InstallProfile::kCpu), 2432000000u);
  EXPECT_EQ(prefetch_expected_bytes(InstallProfile::kNvidiaGpu), 1547000000u);
  // 600 s plus the bytes at 64 KiB/s: above ten hours for "cpu", where a fixed 3 h failed every
  // link below about 1.8 Mbit/s.
  EXPECT_EQ(prefetch_time_limit(InstallProfile::kCpu), 600s + 37109s);
  // 1547000000 / 65536 is 23605.3; whole seconds are kept.
  EXPECT_EQ(prefetch_time_limit(InstallProfile::kNvidiaGpu), 600s + 23605s);
}

// The script's count of arriving bytes, step by step on a real folder: a partial file that the
// library writes again from its start counts from its first new byte, not once it has outgrown
// what lay there before.
TEST_F(ModelPrefetchTest, TheMarkersCountTheBytesThatArriveFromTheFirstReport) {
  const fs::path folder = dir_ / "arrivals";
  fs::create_directories(folder);
  // These 8000 bytes are there before talvero_arrivals takes its first measure, so they belong to
  // the baseline and must not be counted as arrived.
  testutil::write_file(folder / "model.onnx.incomplete", std::string(8000, 'p'));
  // Cuts the script just before the first statement of the Parakeet part, which leaves the imports
  // and functions without the download. If that statement is reworded, find returns npos and the
  // whole script would run here.
  const std::string steps =
      prefetch_script(InstallProfile::kCpu)
          .substr(0, prefetch_script(InstallProfile::kCpu).find("\nfolder, repo_id")) +
      R"PY(
import os
part = os.path.join(sys.argv[1], "model.onnx.incomplete")
step = talvero_arrivals(sys.argv[1])
print(step())
open(part, "wb").close()
print(step())
with open(part, "ab") as f:
    f.write(b"x" * 3000)
print(step())
with open(part, "ab") as f:
    f.write(b"x" * 6000)
print(step())
)PY";
  // With -c, Python puts "-c" in sys.argv[0] and the folder in sys.argv[1], the same place the
  // real script reads its first value from.
  auto child = platform::system_process_spawner().spawn(
      platform::Command{.program = "/usr/bin/python3",
                        .args = {"-c", steps, folder.string()},
                        .std_out = platform::Stdio::kPipe,
                        .std_err = platform::Stdio::kPipe});
  ASSERT_TRUE(child.ok());
  auto out = platform::wait_with_output(**child);
  ASSERT_TRUE(out.ok());
  // The first step sees 8000 again and adds 0. Emptying the file is a drop of 8000, which adds 0
  // but moves the baseline to 0. The next writes then add 3000 and 6000, which makes 9000.
  // Measured against the first size instead, the last two steps would give 0 and 1000.
  EXPECT_EQ(out->std_out, "0\n0\n3000\n9000\n") << out->std_err;
}

}  // namespace
}  // namespace talvero::bootwell
