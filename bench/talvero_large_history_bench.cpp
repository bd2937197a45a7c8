// talvero itself on the desktop backend (GTK, WebKitGTK) with a long history: 100,000 entries
// (about 14 MB), the main window shown, 50 dictations about one a second (each waits for the one
// before) on a private desktop (openbox on Xvfb, a pipe microphone, the fake recognizer), each of
// which reloads the whole history into the main page. Then 30 s idle, past the 10 s after which
// WebKit drops the script context that script-message replies are made in, one more dictation and
// SIGTERM.
//
// Goals, each beside its floor:
//   - no crash: still running after the idle, the last dictation in the history, and SIGTERM
//     ends it with 0 (replies made in a second script context of our own crashed talvero when
//     WebKit dropped its context, or at the end);
//   - the memory (PSS of talvero and its web processes) after the dictations within 1.3 x the
//     same run with an empty history;
//   - no hold of the GTK loop over 50 ms by one of our tasks (the log names each that held it
//     longer; WebKit's own work on the loop is not in it);
//   - release to text (the "total" of each dictation's timing line: from the key's release to
//     the pasted text) with 100,000 entries at most 50 ms over the same with an empty history,
//     median against median, over the 50 dictations and 10 quick ones after them (each pressed
//     as soon as the one before is pasted, so that its release comes while whatever the page
//     does after a dictation still runs). The empty history runs before and after the long one,
//     so that a change in the machine's load falls on both.
//
// WebKit's drop follows its own idle timer, with no way to set it off or see it from outside,
// which is why this check is a benchmark and not a test. Run by hand (about five minutes):
//   cmake --build <build dir> --target talvero_large_history_bench
//   <build dir>/bench/talvero_large_history_bench
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_floors.h"
#include "history_seed.h"
#include "process_tree.h"
#include "support/dictation_desk.h"
#include "talvero/common/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvero::Json;
using talvero::bench::tree_pss_mib;
using talvero::e2e::DictationDesk;
using talvero::e2e::Recognizer;
using talvero::e2e::silence_ms;

constexpr int kEntries = 100000;
constexpr int kDictations = 50;
constexpr int kQuickDictations = 10;
constexpr auto kIdle = 30s;

// Entries 40 s apart up to now: about 46 days, inside what the start's retention keeps.
void seed_history(const fs::path& data_root, int entries) {
  fs::create_directories(data_root / "logs");
  std::ofstream out(data_root / "logs/transcripts.jsonl");
  const std::time_t now = std::time(nullptr);
  talvero::bench::DictationWords words;
  for (int i = 0; i < entries; ++i) {
    std::time_t at = now - static_cast<std::time_t>(entries - i) * 40;
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    out << talvero::to_compact_json(
               Json{{"ts", ts}, {"text", words.next_text()}, {"lang", "de"}, {"duration_s", 3.25}})
        << '\n';
  }
}

int longest_loop_hold_ms(const std::string& log) {
  static const std::regex line(R"(\[shell\] a task held the loop for (\d+) ms: ([^\n]*))");
  int longest = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    longest = std::max(longest, std::stoi((*it)[1]));
    std::fprintf(stderr, "loop held for %s ms by: %s\n", (*it)[1].str().c_str(),
                 (*it)[2].str().c_str());
  }
  return longest;
}

// The "total" of every timing line, release to text, in ms.
std::vector<double> release_to_text_ms(const std::string& log) {
  static const std::regex line(R"(\[runtime\] timing [^\n]* total=(\d+)ms)");
  std::vector<double> totals;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    totals.push_back(std::stod((*it)[1]));
  }
  return totals;
}

std::optional<double> median_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string ms_text(std::optional<double> value) {
  return value ? std::to_string(static_cast<int>(*value)) + " ms" : "not measured";
}

std::string range_of(const std::vector<double>& values) {
  if (values.empty()) return "none";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return std::to_string(static_cast<int>(*low)) + "-" + std::to_string(static_cast<int>(*high)) +
         " ms";
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string log_end(const talvero::e2e::TestUserFolders& user) {
  const std::string log = user.session_log();
  return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

struct Outcome {
  std::optional<double> pss_mib;
  std::string pss_each;  // MiB by process, talvero first
  std::optional<double> longest_hold_ms;
  std::optional<double> idle_pss_mib;
  std::vector<double> release_to_text_ms;  // each dictation before the idle
  bool survived = false;  // running after the idle, the last dictation in the history, exit 0
  std::string why;        // what went wrong, when it did
};

// One run with `entries` in the history; `idle` only for the run that checks the crash.
Outcome run(int entries, bool idle) {
  Outcome o;
  talvero::testutil::TempDir dir;
  std::string why;
  auto desk = DictationDesk::open(dir.path(), &why);
  if (!desk) {
    o.why = "no desktop: " + why;
    return o;
  }
  const talvero::e2e::TestUserFolders& user = desk->user();
  user.install_package("nvidia-gpu", Recognizer::kAnswersAtOnce);
  user.write_settings(
      Json{{"hotkey", talvero::e2e::kRecordHotkey}, {"startup_onboarding_done", true}});
  seed_history(user.data_root(), entries);
  // No --background: the main window is shown, and its page reloads the history each time.
  auto talvero = desk->start_talvero_on_desktop({}, false);
  auto ended = [&](const char* when) {
    auto code = talvero->wait(0ms);
    if (code) o.why = std::string("talvero ended ") + when + " with " + std::to_string(*code);
    return code.has_value();
  };
  // The main page drawn and the recognizer ready before the first press.
  for (const char* line : {"[app] ui reported first frame", "model ready"}) {
    if (!talvero::testutil::eventually(
            [&] { return user.session_log().find(line) != std::string::npos; }, 120s)) {
      o.why = std::string("no \"") + line + "\" in the log";
      return o;
    }
  }
  // A press while the last dictation is still being written out is not a new one: each waits
  // for the one before it to finish ("[runtime] timing"), then for its second to pass. 800 ms of
  // sound, so that a late start of the microphone never leaves less than the 0.25 s a dictation
  // needs (a shorter one is dropped without a timing line).
  auto dictate = [&](std::size_t done_before, int sound_ms = 800, bool paced = true) {
    const auto started = Clock::now();
    if (!desk->dictate_watching_the_log(silence_ms(sound_ms))) {
      std::fprintf(stderr, "no recording began; the log ends:\n%s\n", log_end(user).c_str());
      return false;
    }
    const bool done = talvero::testutil::eventually(
        [&] { return count_of(user.session_log(), "[runtime] timing ") > done_before; }, 60s);
    if (!done) std::fprintf(stderr, "no end; the log ends:\n%s\n", log_end(user).c_str());
    if (paced) std::this_thread::sleep_until(started + 1s);
    return done;
  };
  for (int i = 0; i < kDictations; ++i) {
    if (!dictate(static_cast<std::size_t>(i))) {
      o.why = "dictation " + std::to_string(i + 1) + " did not begin or end";
      return o;
    }
    if (ended("during the dictations")) return o;
  }
  // 400 ms of sound: above the 0.25 s a dictation needs, also when the microphone starts late.
  for (int i = 0; i < kQuickDictations; ++i) {
    if (!dictate(static_cast<std::size_t>(kDictations + i), 400, false)) {
      o.why = "quick dictation " + std::to_string(i + 1) + " did not begin or end";
      return o;
    }
    if (ended("during the quick dictations")) return o;
  }
  // Every dictation in the history, then the reloads they started have time to finish.
  const std::size_t all = static_cast<std::size_t>(entries + kDictations + kQuickDictations);
  if (!talvero::testutil::eventually([&] { return line_count(user.transcripts()) >= all; }, 60s)) {
    o.why = "the dictations did not all reach the history";
    return o;
  }
  std::this_thread::sleep_for(5s);
  o.pss_mib = tree_pss_mib(talvero->pid(), &o.pss_each);
  o.longest_hold_ms = longest_loop_hold_ms(user.session_log());
  o.release_to_text_ms = release_to_text_ms(user.session_log());
  if (idle) {
    const auto idle_end = Clock::now() + kIdle;
    while (Clock::now() < idle_end) {
      std::this_thread::sleep_for(1s);
      if (ended("in the idle after the dictations")) return o;
    }
    o.idle_pss_mib = tree_pss_mib(talvero->pid());
    if (!dictate(static_cast<std::size_t>(kDictations + kQuickDictations))) {
      o.why = "the dictation after the idle did not begin or end";
      return o;
    }
    if (!talvero::testutil::eventually([&] { return line_count(user.transcripts()) > all; }, 60s)) {
      o.why = "the dictation after the idle did not reach the history";
      return o;
    }
    // Its reload of the history is answered over a script context made anew after the drop.
    std::this_thread::sleep_for(5s);
    if (ended("after the dictation that followed the idle")) return o;
  }
  ::kill(talvero->pid(), SIGTERM);
  auto code = talvero->wait(60s);
  if (code != 0) {
    o.why = code ? "SIGTERM ended talvero with " + std::to_string(*code)
                 : std::string("talvero did not end within 60 s of SIGTERM");
    return o;
  }
  o.survived = true;
  return o;
}

}  // namespace

int main() {
  Outcome empty = run(0, false);
  Outcome full = run(kEntries, true);
  Outcome empty_after = run(0, false);
  if (!empty.why.empty()) std::printf("empty history: %s\n", empty.why.c_str());
  if (!full.why.empty()) std::printf("%d entries: %s\n", kEntries, full.why.c_str());
  if (!empty_after.why.empty()) std::printf("empty history after: %s\n", empty_after.why.c_str());
  std::printf(
      "floor: %d dictations of %d entries with the main window shown, %lld s idle, one "
      "more and SIGTERM: %s\n",
      kDictations, kEntries, static_cast<long long>(kIdle.count()),
      full.survived ? "no crash: met" : "missed");
  talvero::bench::print_ratio_floor("memory after 50 dictations with 100k entries", full.pss_mib,
                                    1.3, "the same with an empty history", empty.pss_mib, "MiB");
  talvero::bench::print_floor(
      "longest GTK loop hold by one of our tasks during the dictations (the log names those "
      "past 50 ms; 0 when none was)",
      full.longest_hold_ms, 50, "ms");
  // The floor pools both empty runs; only a run that completed gives figures.
  std::vector<double> floor_ms;
  for (const Outcome* o : {&empty, &empty_after}) {
    if (o->why.empty()) {
      floor_ms.insert(floor_ms.end(), o->release_to_text_ms.begin(), o->release_to_text_ms.end());
    }
  }
  const std::optional<double> full_median =
      full.why.empty() ? median_of(full.release_to_text_ms) : std::nullopt;
  const std::optional<double> floor_median = median_of(floor_ms);
  std::printf("release to text, median: %s with 100k entries (%s), %s with an empty history (%s)\n",
              ms_text(full_median).c_str(), range_of(full.release_to_text_ms).c_str(),
              ms_text(floor_median).c_str(), range_of(floor_ms).c_str());
  // The quick ones alone: the last of each run's list.
  auto quick = [](const std::vector<double>& all) {
    const std::size_t n = std::min<std::size_t>(all.size(), kQuickDictations);
    return std::vector<double>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
  };
  std::vector<double> quick_floor;
  for (const Outcome* o : {&empty, &empty_after}) {
    if (o->why.empty()) {
      for (double v : quick(o->release_to_text_ms)) quick_floor.push_back(v);
    }
  }
  const std::optional<double> quick_median =
      full.why.empty() ? median_of(quick(full.release_to_text_ms)) : std::nullopt;
  const std::optional<double> quick_floor_median = median_of(quick_floor);
  std::printf(
      "release to text of the quick dictations, median: %s with 100k entries (%s), %s with an "
      "empty history (%s)\n",
      ms_text(quick_median).c_str(), range_of(quick(full.release_to_text_ms)).c_str(),
      ms_text(quick_floor_median).c_str(), range_of(quick_floor).c_str());
  auto over = [](std::optional<double> value, std::optional<double> floor) {
    return value && floor ? std::optional<double>(*value - *floor) : std::nullopt;
  };
  talvero::bench::print_floor(
      "release to text with the main window shown on 100k entries, over the same on an empty "
      "history (median against median)",
      over(full_median, floor_median), 50, "ms");
  talvero::bench::print_floor(
      "release to text of the quick dictations on 100k entries, over the same on an empty "
      "history (median against median)",
      over(quick_median, quick_floor_median), 50, "ms");
  std::printf("memory by process (MiB): %s with the empty history, %s with 100k entries\n",
              empty.pss_each.c_str(), full.pss_each.c_str());
  if (full.idle_pss_mib) std::printf("memory after the idle: %.0f MiB\n", *full.idle_pss_mib);
  return full.survived ? 0 : 1;
}
