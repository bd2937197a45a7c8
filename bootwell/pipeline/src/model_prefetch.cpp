/*
 * Builds a Python script for the profile's recognition model, runs it through the ToolRunner and
 * turns its output into progress updates. The script is a shared prelude plus one model part;
 * paths and model names travel as arguments, so script and value list have to be chosen with the
 * same profile. While it runs, the script prints byte markers, which come back line by line, are
 * parsed and mapped onto the percent range from start to end. Ticks fill in where no bytes are
 * reported. The highest byte count and byte percent seen are shared between the callbacks and the
 * run's bounds.
 */
#include "talvero/bootwell/pipeline/model_prefetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/runner/ticks.h"
#include "talvero/bootwell/tools/tool_commands.h"
#include "talvero/common/text.h"

namespace talvero::bootwell {

namespace {

// Has to match the text that talvero_marker writes in the prelude, the closing space included;
// nothing ties the two together, so a change in one needs the same change in the other.
constexpr std::string_view kMarkerPrefix = "TALVERO-BYTES ";

// The hard cap of the fetch, as a download's overall bound: an allowance plus the expected
// bytes at a slow link's rate.
constexpr std::chrono::seconds kPrefetchAllowance{600};
// Bytes per second. It divides the expected bytes, so it must not be 0, and a higher value
// shortens the time limit.
constexpr uint64_t kPrefetchMinRate = 64 * 1024;

// The helpers every script starts with. The reporting thread is joined before the closing
// marker, so no late marker can follow the one with done = total.
constexpr std::string_view kPrelude = R"PY(import os
import stat
import sys
import threading


def talvero_tree_bytes(folder):
    total = 0
    for root, _dirs, files in os.walk(folder):
        for name in files:
            try:
                info = os.lstat(os.path.join(root, name))
            except OSError:
                continue
            if stat.S_ISREG(info.st_mode):
                total += info.st_size
    return total


def talvero_total_bytes(repo_id, names=None):
    try:
        from huggingface_hub import HfApi
        info = HfApi().model_info(repo_id, files_metadata=True)
        return sum(s.size or 0 for s in info.siblings if names is None or s.rfilename in names)
    except Exception:
        return 0


def talvero_marker(done, total):
    sys.stdout.write("TALVERO-BYTES %d %d\n" % (done, total))
    sys.stdout.flush()


# The bytes that arrived in the folder since the call, at each call of the returned function:
# every rise of its size, so a partial file that the library writes again from its start counts
# at once.
def talvero_arrivals(folder):
    last = talvero_tree_bytes(folder)
    arrived = 0

    def step():
        nonlocal last, arrived
        now = talvero_tree_bytes(folder)
        arrived += max(now - last, 0)
        last = now
        return arrived

    return step


def talvero_start_reporting(folder, total):
    stop = threading.Event()
    stop.thread = None
    if total > 0:
        arrivals = talvero_arrivals(folder)

        def report():
            while not stop.is_set():
                talvero_marker(min(arrivals(), total), total)
                stop.wait(1.0)

        stop.thread = threading.Thread(target=report, daemon=True)
        stop.thread.start()
    return stop


def talvero_finish_reporting(stop, total):
    stop.set()
    if stop.thread is not None:
        stop.thread.join()
    if total > 0:
        talvero_marker(total, total)

)PY";

// sys.argv: the model cache, the model.
constexpr std::string_view kWhisperPart = R"PY(
cache, model = sys.argv[1], sys.argv[2]
total = talvero_total_bytes(model) or 1700000000
stop = talvero_start_reporting(cache, total)
from transformers import AutoModelForSpeechSeq2Seq, AutoProcessor
AutoProcessor.from_pretrained(model, cache_dir=cache)
AutoModelForSpeechSeq2Seq.from_pretrained(model, cache_dir=cache, low_cpu_mem_usage=True)
talvero_finish_reporting(stop, total)
from silero_vad import load_silero_vad
load_silero_vad()
)PY";

// sys.argv: the ONNX folder, the hub repository, the model.
constexpr std::string_view kParakeetPart = R"PY(
folder, repo_id, model = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(folder, exist_ok=True)
files = ["config.json", "config.yaml", "encoder-model.onnx", "encoder-model.onnx.data",
         "decoder_joint-model.onnx", "vocab.txt"]
total = talvero_total_bytes(repo_id, files) or 700000000
stop = talvero_start_reporting(folder, total)
from huggingface_hub import snapshot_download
snapshot_download(repo_id, local_dir=folder, allow_patterns=files, max_workers=4)
talvero_finish_reporting(stop, total)
import onnx_asr
onnx_asr.load_model(model, folder)
)PY";

// Reads the whole of s as a decimal number. One leading plus is removed first because from_chars
// does not accept it; a minus fails because the type is unsigned. Trailing characters, a lone "+"
// and a value above the 64-bit range all give nullopt, so "12x" is refused and not read as 12.
std::optional<uint64_t> read_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Compares against fixed characters and not through std::isspace, which depends on the locale and
// is undefined for negative char values such as UTF-8 bytes.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Caps before narrowing: a plain cast would turn 300 into 44, while this gives 255.
uint8_t saturate(uint64_t value) { return static_cast<uint8_t>(std::min<uint64_t>(value, 255)); }

}  // namespace

// Finds the stretch by its ceiling and not by its position, so the plan and the milestones have to
// agree on the percent at which the model step ends. Without a match the result is 0, which leaves
// prefetch_time_limit with the bare allowance.
uint64_t prefetch_expected_bytes(InstallProfile profile) {
  // The plan's stretch that ends at the model step's end.
  const uint8_t end = milestones(profile)[14];
  for (const DownloadSegment& segment : download_plan(install_profile_name(profile))) {
    if (segment.ceiling == end) return segment.bytes;
  }
  return 0;
}

// The division drops the fraction of a second: 2432000000 bytes at 65536 per second give 37109 s,
// so the limit is 37709 s.
std::chrono::nanoseconds prefetch_time_limit(InstallProfile profile) {
  return kPrefetchAllowance +
         std::chrono::seconds(prefetch_expected_bytes(profile) / kPrefetchMinRate);
}

// The script's download target and the folder watched for activity both come from here. If they
// differed, arriving bytes would go unnoticed and the inactivity bound could end a running fetch.
std::filesystem::path parakeet_onnx_folder(const std::filesystem::path& model_cache) {
  return model_cache / "onnx" / "parakeet-tdt-0.6b-v3";
}

// The prelude goes first because the model parts call its functions at top level. Each profile
// other than kCpu gets the Whisper part.
std::string prefetch_script(InstallProfile profile) {
  std::string script(kPrelude);
  script += profile == InstallProfile::kCpu ? kParakeetPart : kWhisperPart;
  return script;
}

// The order is that of sys.argv[1] onwards in the matching part: three values for Parakeet, two
// for Whisper. Swapping or dropping one breaks the script's first assignment or sends the model to
// the wrong place.
std::vector<std::string> prefetch_values(InstallProfile profile,
                                         const std::filesystem::path& model_cache) {
  if (profile == InstallProfile::kCpu) {
    return {path_to_text(parakeet_onnx_folder(model_cache)), std::string(kParakeetOnnxRepo),
            std::string(kParakeetModel)};
  }
  return {path_to_text(model_cache), std::string(kWhisperModel)};
}

// Both cache variables name the same folder, so the hub library stores repositories directly in it
// and not in the "hub" subfolder it would derive from HF_HOME. The last two entries make Python's
// text streams UTF-8 whatever the machine's locale is.
std::vector<std::pair<std::string, std::string>> prefetch_environment(
    const std::filesystem::path& model_cache) {
  std::string cache = path_to_text(model_cache);
  return {
      {"HF_HOME", cache},           {"HF_HUB_CACHE", cache},           {"HF_HUB_DISABLE_XET", "1"},
      {"HF_XET_DISABLE", "1"},      {"HF_HUB_DISABLE_TELEMETRY", "1"}, {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"}};
}

// Gives nullopt for any line that is not a complete marker, so the script's other output can pass
// through here. A done above the total is cut to it: "900 700" becomes 700 of 700.
std::optional<BytesMarker> parse_bytes_marker(std::string_view line) {
  line = text::trim(line);
  // On a shorter line substr returns what there is, so the comparison fails without throwing.
  if (line.substr(0, kMarkerPrefix.size()) != kMarkerPrefix) return std::nullopt;
  line.remove_prefix(kMarkerPrefix.size());
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Blanks at the end leave start equal to i; the check keeps that empty piece from counting as
    // a word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() != 2) return std::nullopt;
  auto done = read_u64(words[0]);
  auto total = read_u64(words[1]);
  // A total of 0 is refused here because model_prefetch_progress divides by it.
  if (!done || !total || *total == 0) return std::nullopt;
  return BytesMarker{std::min(*done, *total), *total};
}

// Bytes take precedence over the tick when an event carries both. The total in event.bytes must
// not be 0.
ProgressUpdate model_prefetch_progress(InstallProfile profile, uint8_t start, uint8_t end,
                                       const PrefetchEvent& event) {
  // An end at or below start gives a span of 0, where a plain subtraction would wrap to a huge
  // unsigned value.
  const uint64_t span = end > start ? end - start : 0;
  if (event.bytes) {
    double fraction =
        static_cast<double>(event.bytes->done) / static_cast<double>(event.bytes->total);
    // Clamped while still a double, since converting an out-of-range double to an integer is
    // undefined. The cast then rounds down: half of a span of 72 adds 36, so a start of 26 shows
    // 62.
    double added = std::clamp(static_cast<double>(span) * fraction, 0.0, 255.0);
    ProgressUpdate u = progress_update("model", "Die Erkennung wird vorbereitet.",
                                       saturate(start + static_cast<uint64_t>(added)),
                                       "Talvero lädt die Erkennung auf deinen PC.");
    u.bytes_done = event.bytes->done;
    u.bytes_total = event.bytes->total;
    // Index and count are equal because this is the last download of the profile: 3 of 3 for
    // kNvidiaGpu, 1 of 1 otherwise.
    uint8_t count = profile == InstallProfile::kNvidiaGpu ? 3 : 1;
    u.download_index = count;
    u.download_count = count;
    return u;
  }
  return progress_update(
      "model", "Die Erkennung wird vorbereitet.",
      saturate(start + std::min(tick_creep(event.tick), span)),
      "Talvero bereitet die Erkennung vor, damit der erste Start sauber klappt.");
}

// The callbacks and bounds hold references to locals of this call, so the runner may use them only
// until it returns.
RunResult prefetch_model(ToolRunner& runner, const std::filesystem::path& python,
                         InstallProfile profile, const std::filesystem::path& model_cache,
                         uint8_t start, uint8_t end, ProgressSink& sink) {
  platform::Command command = python_command(
      python, prefetch_args(prefetch_script(profile), prefetch_values(profile, model_cache)));
  command.env_add = prefetch_environment(model_cache);
  // Feeds the progress bound below. Taking the maximum keeps a lower marker from looking like a
  // change.
  uint64_t best_done = 0;
  // A tick after the bytes never shows less than they did: the model loads after its last
  // marker, and the bar must not fall back from 98 to the creep.
  uint8_t bytes_percent = 0;
  auto on_line = [&](std::string_view line) {
    auto marker = parse_bytes_marker(line);
    if (!marker) return;
    best_done = std::max(best_done, marker->done);
    ProgressUpdate u = model_prefetch_progress(profile, start, end, PrefetchEvent{.bytes = marker});
    // Read before u is moved into the sink on the next line.
    bytes_percent = std::max(bytes_percent, u.percent);
    sink.emit(std::move(u));
  };
  auto on_tick = [&](uint64_t n) {
    ProgressUpdate u = model_prefetch_progress(profile, start, end, PrefetchEvent{.tick = n});
    u.percent = std::max(u.percent, bytes_percent);
    sink.emit(std::move(u));
  };
  // The inactivity bound watches the bytes arriving in the folder the script reports on: its
  // markers stop at their total, which is only an estimate when the size query failed.
  LineRunBounds bounds{
      .time_limit = runner.limits().prefetch.value_or(prefetch_time_limit(profile)),
      .progress = [&] { return best_done; },
      .activity = {profile == InstallProfile::kCpu ? parakeet_onnx_folder(model_cache)
                                                   : model_cache},
      .inactivity = runner.limits().prefetch_inactivity};
  // The label appears in the runner's log and at the front of its error text, and the tests match
  // it there.
  return runner.run_tool_with_lines("prefetch model", std::move(command), on_line, on_tick, bounds);
}

}  // namespace talvero::bootwell
