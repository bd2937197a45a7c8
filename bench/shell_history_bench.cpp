// The history over the desktop shell's bridge, with 100,000 entries (about 14 MB) and the main
// window shown, on a private Xvfb with openbox: the real commands through the dispatcher, the
// GTK loop on the main thread and a page that reloads the history as the main page does on
// "runtime:transcript" (one load after the other). Each goal beside its floor:
//   - 50 reloads: memory (PSS of this process and its web processes) after them within 1.3 x the
//     same reloads of an empty history, and no hold of the GTK loop over 50 ms (the longest turn
//     of the loop from one poll to the next; a heartbeat on the loop records its lateness too,
//     which also counts the time the machine did not run the process);
//   - one history_load over the bridge, as the page sees it, within 1.3 x the page reading and
//     parsing the same file: fetching the same entries as one JSON array from the page's own
//     scheme and parsing it, the two taking turns in rounds (this process reading the file and
//     parsing each line is printed beside it);
//   - statistik_gesamt during a history_load within 2 x its time alone.
#include <dirent.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_floors.h"
#include "history_file_seed.h"
#include "private_gtk_desktop.h"
#include "process_tree.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"
#include "talvero/platform/gtk_shell.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/shell/dispatcher.h"
#include "talvero/store/history.h"
#include "talvero/store/paths.h"
#include "testing/gtk_bridge_world.h"
#include "testing/gtk_test_pages.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvero::Json;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100000;
constexpr int kReloads = 50;
constexpr int kRounds = 7;

// The page: "reload" loads the history `times` times one after the other and reports each
// load's milliseconds; "beside" starts a history_load and, at once, statistik_gesamt, and
// reports the latter's milliseconds; "totals" reports statistik_gesamt's alone.
constexpr const char* kPage = R"JS(
const T = window.__TALVERO__;
const report = (what, value) => T.invoke('report', { what, value });
const timed = async (cmd) => {
  const started = performance.now();
  const value = await T.invoke(cmd);
  return { ms: performance.now() - started, value };
};
T.listen('probe', async (e) => {
  const p = e.payload;
  try {
    if (p.action === 'reload') {
      const ms = [];
      let length = 0;
      for (let i = 0; i < p.times; ++i) {
        const r = await timed('history_load');
        ms.push(r.ms);
        length = r.value.length;
      }
      return report('reloaded', { ms, length });
    }
    if (p.action === 'beside') {
      const history = T.invoke('history_load');
      const totals = await timed('statistik_gesamt');
      await history;
      return report('beside', totals.ms);
    }
    if (p.action === 'totals') return report('totals', (await timed('statistik_gesamt')).ms);
    if (p.action === 'fetch_steps') {
      const started = performance.now();
      const text = await (await fetch('/history.json', { cache: 'no-store' })).text();
      const read = performance.now();
      const entries = JSON.parse(text);
      return report('fetch_steps', { read: read - started, parse: performance.now() - read,
                                     length: entries.length });
    }
    if (p.action === 'fetch') {
      const started = performance.now();
      const entries = await (await fetch('/history.json', { cache: 'no-store' })).json();
      return report('fetched', { ms: performance.now() - started, length: entries.length });
    }
  } catch (error) {
    return report('failed', String(error && error.message || error));
  }
}).then(() => report('listen', 'ok'));
)JS";

// The relay's steps for one history_load, timed in the bridge's own world where it runs: the
// reply naming the answer, fetching its deflated parts, inflating the rest after the last part,
// and parsing (which the page does after the relay hands it the text).
constexpr const char* kRelaySteps = R"JS((async () => {
  const call = (m) => window.webkit.messageHandlers.talvero.postMessage(JSON.stringify(m));
  const started = performance.now();
  const path = await call({ cmd: 'history_load', args: {} });
  const replied = performance.now();
  const inflate = new DecompressionStream('deflate-raw');
  const text = new Response(inflate.readable).text();
  const writer = inflate.writable.getWriter();
  let bytes = 0;
  for (let n = 0; ; ++n) {
    const part = new Uint8Array(await (await fetch(path + '/' + n, { cache: 'no-store' })).arrayBuffer());
    bytes += part.length;
    writer.write(part);
    if (part.length < 1048576) break;
  }
  const fetched = performance.now();
  writer.close();
  const whole = await text;
  const inflated = performance.now();
  const answer = JSON.parse(whole);
  const parsed = performance.now();
  call({ cmd: 'report', args: { what: 'relay_steps', value: {
    reply: replied - started, parts: fetched - replied, inflate: inflated - fetched,
    parse: parsed - inflated, deflated: bytes, length: answer.value.length } } });
})();)JS";

// Runs the relay's steps in the page's bridge world; on the loop.
void run_relay_steps() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    talvero::testing::run_in_bridge_world(GTK_WIDGET(l->data), kRelaySteps);
  }
  g_list_free(windows);
}

std::string history_lines(int entries) { return talvero::bench::history_lines(entries, kEntries); }

// The full history's lines, made once: the file and the page's own floor read the same ones.
const std::string& full_history_lines() {
  static const std::string lines = history_lines(kEntries);
  return lines;
}

void seed_history(int entries) {
  talvero::testutil::write_file(talvero::store::transcripts_path(), entries == kEntries
                                                                        ? full_history_lines()
                                                                        : history_lines(entries));
}

// The full history as one JSON array, the bytes the page fetches for its own floor.
std::string full_history_array() {
  std::string lines = full_history_lines();
  std::replace(lines.begin(), lines.end(), '\n', ',');
  if (!lines.empty()) lines.pop_back();
  return "[" + lines + "]";
}

std::shared_ptr<talvero::testing::MemoryAssets> pages() {
  auto a = std::make_shared<talvero::testing::MemoryAssets>();
  a->files["/index.html"] =
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<script src=\"/__talvero/bridge.js\"></script><script src=\"/page.js\"></script>"
      "</head><body>Verlauf</body></html>";
  a->files["/page.js"] = kPage;
  a->files["/history.json"] = full_history_array();
  return a;
}

talvero::platform::shell::ShellConfig shell_config() {
  talvero::platform::shell::ShellConfig c;
  c.identifier = "talvero.history.bench";
  c.version = "0.1.93";
  talvero::platform::shell::WindowConfig w;
  w.label = "main";
  w.page = "index.html";
  w.title = "Talvero";
  w.size = {1180, 760};
  w.visible = false;
  c.windows.push_back(w);
  c.assets = pages();
  c.permissions.windows_by_command[std::string(talvero::platform::shell::kEventListen)] = {"main"};
  return c;
}

talvero::testing::PageReports*& reports = talvero::bench::page_reports;

// The loop's holds: the longest turn of the loop from one poll to the next (what one turn's
// dispatches took), and a heartbeat every 5 ms with how late it came, which also counts the
// time the machine gave the process no CPU.
struct Heartbeat {
  static constexpr gint64 kPeriodUs = 5000;
  std::atomic<gint64> last_us{0};
  std::atomic<gint64> longest_late_us{0};
  std::atomic<gint64> polled_us{0};
  std::atomic<gint64> longest_turn_us{0};
  // The same for the loop thread's own CPU time in a turn: a turn long on the clock but short
  // in CPU waited, for the CPU or in the kernel.
  std::atomic<gint64> polled_cpu_us{0};
  std::atomic<gint64> longest_turn_cpu_us{0};
  // And the time in a turn the thread was ready to run but waited for a CPU.
  std::atomic<gint64> polled_wait_us{0};
  std::atomic<gint64> longest_turn_wait_us{0};
  static inline Heartbeat* current = nullptr;

  static gboolean beat(gpointer data) {
    auto* h = static_cast<Heartbeat*>(data);
    gint64 now = g_get_monotonic_time();
    gint64 last = h->last_us.exchange(now);
    gint64 late = last == 0 ? 0 : now - last - kPeriodUs;
    if (late > h->longest_late_us.load()) h->longest_late_us = late;
    return G_SOURCE_CONTINUE;
  }
  static gint64 cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * G_USEC_PER_SEC + t.tv_nsec / 1000;
  }
  // The loop thread's time spent waiting on a run queue so far (the kernel's schedstat).
  static gint64 run_wait_us() {
    static const std::string path = "/proc/self/task/" + std::to_string(gettid()) + "/schedstat";
    std::ifstream in(path);
    long long ran = 0, waited = 0;
    in >> ran >> waited;
    return waited / 1000;
  }
  static void keep_longest(std::atomic<gint64>& longest, gint64 since, gint64 now) {
    if (since != 0 && now - since > longest.load()) longest = now - since;
  }
  static gint poll(GPollFD* fds, guint n, gint timeout) {
    Heartbeat* h = current;
    keep_longest(h->longest_turn_us, h->polled_us.load(), g_get_monotonic_time());
    keep_longest(h->longest_turn_cpu_us, h->polled_cpu_us.load(), cpu_us());
    keep_longest(h->longest_turn_wait_us, h->polled_wait_us.load(), run_wait_us());
    gint result = g_poll(fds, n, timeout);
    h->polled_us = g_get_monotonic_time();
    h->polled_cpu_us = cpu_us();
    h->polled_wait_us = run_wait_us();
    return result;
  }
  // On the loop.
  void start() {
    current = this;
    g_main_context_set_poll_func(g_main_context_default(), poll);
    g_timeout_add(kPeriodUs / 1000, beat, this);
  }
  void restart() {
    last_us = 0;
    longest_late_us = 0;
    polled_us = 0;
    longest_turn_us = 0;
    polled_cpu_us = 0;
    longest_turn_cpu_us = 0;
    polled_wait_us = 0;
    longest_turn_wait_us = 0;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor: reading the file and parsing each line with nlohmann's own parser, in ms.
double read_and_parse_ms() {
  std::vector<double> ms;
  for (int round = 0; round < 5; ++round) {
    auto started = Clock::now();
    std::string content = talvero::testutil::read_file(talvero::store::transcripts_path());
    std::size_t parsed = 0;
    for (std::string_view rest = content; !rest.empty();) {
      std::size_t end = rest.find('\n');
      auto value = talvero::SortedJson::parse(rest.substr(0, end), nullptr, false);
      parsed += value.is_object() ? 1 : 0;
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (parsed != static_cast<std::size_t>(kEntries)) return -1;
  }
  return median(ms);
}

struct Figures {
  std::string empty_each, full_each;  // MiB by process, this one first
  std::string rounds;                 // each round's history_load/fetch, ms
  std::string steps;                  // what each round's relay and page fetch spent, ms
  std::optional<double> empty_pss, full_pss, longest_hold_ms, longest_late_ms, longest_turn_cpu_ms,
      longest_turn_wait_ms, reloads_ms, bridge_ms, floor_ms, page_floor_ms, totals_alone,
      totals_beside, idle_pss;
};

bool probe(talvero::platform::shell::Application& app, const Json& payload) {
  return app.handle().emit("probe", payload).ok();
}

std::optional<Json> reload(talvero::platform::shell::Application& app, int times) {
  if (!probe(app, {{"action", "reload"}, {"times", times}})) return std::nullopt;
  return reports->next("main", "reloaded", 900s);
}

int measure(talvero::platform::shell::Application& app, Heartbeat& heartbeat, Figures& f) {
  if (!reports->next("main", "listen", 60s)) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }
  if (!app.handle().get_window("main")->show().ok()) return 1;
  app.handle().run_on_main([&] { heartbeat.start(); });

  seed_history(0);
  if (!reload(app, kReloads)) return 1;
  std::this_thread::sleep_for(5s);
  f.empty_pss = talvero::bench::tree_pss_mib(::getpid(), &f.empty_each);

  seed_history(kEntries);
  f.floor_ms = read_and_parse_ms();
  heartbeat.restart();
  auto full = reload(app, kReloads);
  if (!full || (*full)["length"] != kEntries) {
    std::fprintf(stderr, "reloads failed: %s\n",
                 full ? talvero::to_compact_json(*full).c_str() : "none");
    return 1;
  }
  f.longest_hold_ms = heartbeat.longest_turn_us.load() / 1000.0;
  f.longest_late_ms = heartbeat.longest_late_us.load() / 1000.0;
  f.longest_turn_cpu_ms = heartbeat.longest_turn_cpu_us.load() / 1000.0;
  f.longest_turn_wait_ms = heartbeat.longest_turn_wait_us.load() / 1000.0;
  std::vector<double> each;
  for (const auto& ms : (*full)["ms"]) each.push_back(ms.get<double>());
  f.reloads_ms = median(each);
  std::this_thread::sleep_for(5s);
  f.full_pss = talvero::bench::tree_pss_mib(::getpid(), &f.full_each);
  // The bridge goal beside its floor, one after the other in rounds, so that the machine's
  // other load falls on both alike.
  std::vector<double> loaded, fetched;
  for (int i = 0; i < kRounds; ++i) {
    auto r = reload(app, 1);
    if (!r || (*r)["length"] != kEntries) return 1;
    loaded.push_back((*r)["ms"][0].get<double>());
    probe(app, {{"action", "fetch"}});
    r = reports->next("main", "fetched", 60s);
    if (!r || (*r)["length"] != kEntries) {
      std::fprintf(stderr, "the page's own fetch failed\n");
      return 1;
    }
    fetched.push_back((*r)["ms"].get<double>());
    f.rounds += (f.rounds.empty() ? "" : ", ") + std::to_string(std::lround(loaded.back())) + "/" +
                std::to_string(std::lround(fetched.back()));
  }
  f.bridge_ms = median(loaded);
  f.page_floor_ms = median(fetched);
  // What each is made of, in rounds too.
  for (int i = 0; i < kRounds; ++i) {
    app.handle().run_on_main(run_relay_steps);
    auto relay = reports->next("main", "relay_steps", 60s);
    probe(app, {{"action", "fetch_steps"}});
    auto page = reports->next("main", "fetch_steps", 60s);
    if (!relay || !page) return 1;
    auto ms = [](const Json& j, const char* key) {
      return std::to_string(std::lround(j[key].get<double>()));
    };
    f.steps += "\n  relay: reply " + ms(*relay, "reply") + ", parts " + ms(*relay, "parts") +
               ", inflate " + ms(*relay, "inflate") + ", parse " + ms(*relay, "parse") + " (" +
               std::to_string((*relay)["deflated"].get<long>() / 1024) +
               " KiB deflated); page: read " + ms(*page, "read") + ", parse " + ms(*page, "parse");
  }

  std::vector<double> alone, beside;
  for (int i = 0; i < 10; ++i) {
    probe(app, {{"action", "totals"}});
    if (auto ms = reports->next("main", "totals", 60s)) alone.push_back(ms->get<double>());
    probe(app, {{"action", "beside"}});
    if (auto ms = reports->next("main", "beside", 60s)) beside.push_back(ms->get<double>());
  }
  f.totals_alone = median(alone);
  f.totals_beside = median(beside);

  // The shell outlives WebKit's idle drop of its script context: 30 s idle, then one more load.
  std::this_thread::sleep_for(30s);
  auto after_idle = reload(app, 1);
  if (!after_idle || (*after_idle)["length"] != kEntries) {
    std::fprintf(stderr, "no history after 30 s idle\n");
    return 1;
  }
  f.idle_pss = talvero::bench::tree_pss_mib(::getpid());
  return 0;
}

}  // namespace

int main() {
  auto desktop = talvero::bench::PrivateGtkDesktop::open();
  if (!desktop) return 1;
  auto backend =
      talvero::platform::shell::make_gtk_shell_backend({desktop->path() / "webview", false, {}});
  if (!backend) return 1;
  talvero::testing::PageReports page_reports;
  reports = &page_reports;
  auto built = talvero::platform::shell::Builder()
                   .invoke_handler(talvero::bench::report_or_dispatch)
                   .build(shell_config(), std::move(*backend));
  if (!built) return 1;
  std::optional<talvero::platform::shell::Application> app(std::move(*built));
  Heartbeat heartbeat;
  Figures f;
  int result =
      talvero::testing::run_beside_the_loop(*app, [&] { return measure(*app, heartbeat, f); });
  app.reset();
  if (result != 0) return result;

  using talvero::bench::print_floor;
  using talvero::bench::print_ratio_floor;
  std::printf(
      "50 reloads of %d entries with the main window shown, 30 s idle and one more: no "
      "crash, %.0f MiB at the end\n",
      kEntries, f.idle_pss.value_or(-1));
  print_ratio_floor("memory after 50 reloads of 100k entries", f.full_pss, 1.3,
                    "after 50 reloads of an empty history", f.empty_pss, "MiB");
  std::printf(
      "memory by process (MiB, the shell first): %s after the empty reloads, %s after "
      "the full ones\n",
      f.empty_each.c_str(), f.full_each.c_str());
  print_floor("longest GTK loop hold during the reloads (one turn, poll to poll)",
              f.longest_hold_ms, 50, "ms");
  std::printf(
      "the loop's heartbeat came up to %.0f ms late (with the machine's own delays); the turn "
      "longest in the loop thread's CPU time took %.0f ms of it, the one longest waiting for a CPU "
      "waited %.0f ms\n",
      f.longest_late_ms.value_or(-1), f.longest_turn_cpu_ms.value_or(-1),
      f.longest_turn_wait_ms.value_or(-1));
  print_ratio_floor("history_load over the bridge", f.bridge_ms, 1.3,
                    "the page fetching and parsing the same entries' JSON", f.page_floor_ms, "ms");
  std::printf(
      "(%d rounds of one each, history_load/fetch in ms: %s; the 50 reloads' median: %.0f ms)\n",
      kRounds, f.rounds.c_str(), f.reloads_ms.value_or(-1));
  std::printf("the steps of each, timed in the relay's world and in the page (ms):%s\n",
              f.steps.c_str());
  std::printf("(reading and parsing the file in this process, line by line: %.0f ms)\n",
              f.floor_ms.value_or(-1));
  print_ratio_floor("statistik_gesamt during a history_load", f.totals_beside, 2,
                    "statistik_gesamt alone", f.totals_alone, "ms");
  return 0;
}
