// The history view of the real main page in the GTK shell's WebKit, with 100,000 entries (about
// 14 MB), on a private Xvfb with openbox: the program's own window set, embedded front end and
// command dispatcher, the main window shown. Each goal beside its floor, taking turns in rounds
// so that the machine's other load falls on all alike:
//   - first rows: the page's load to the history view's first rows painted (the view opened as
//     soon as its sidebar button exists, two frames after the first row is in the document)
//     <= 1.5 x the floor: the same page's first rows with an empty history (its empty state)
//     plus the page fetching and parsing the same entries' JSON from its own scheme;
//   - scrolling: down four views a step, two frames a step, to the end of the list (on while
//     the reveal steps lengthen it): no frame gap over 50 ms, beside the same scroll over a
//     static element of the same height in the same view.
// Each load is a reload of the main page (the web process stays up), the history file swapped
// between them; every figure a round could not take is printed as not measured.
//
// Run by hand (a few minutes):
//   cmake --build --preset release --target gtk_history_view_bench
//   build/release/bench/gtk_history_view_bench
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_floors.h"
#include "history_file_seed.h"
#include "private_gtk_desktop.h"
#include "talvero/common/json.h"
#include "talvero/common/testing.h"
#include "talvero/context/app_context.h"
#include "talvero/context/embedded_assets.h"
#include "talvero/platform/gtk_shell.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/shell/dispatcher.h"
#include "talvero/store/paths.h"
#include "testing/gtk_bridge_world.h"
#include "testing/gtk_test_pages.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvero::Json;

constexpr int kEntries = 100000;
constexpr int kRounds = 5;
constexpr int kScrollRounds = 1;
constexpr const char* kHistoryJson = "/bench/history.json";

// In the bridge's world, from the document's start: opens the history view as soon as its
// sidebar button exists and reports when its first rows (or its empty state) are painted, in ms
// since the page's load began. Beside it, what the page's thread did meanwhile: each frame gap
// over 30 ms (the thread was busy or waited that long), when the largest answer reached the page,
// and when the empty state showed before the rows (a wrong state while the history loads).
constexpr const char* kWatchFirstRows = R"JS((() => {
  const call = (m) => window.webkit.messageHandlers.talvero.postMessage(JSON.stringify(m));
  const marks = {};
  const blocks = [];
  let last = performance.now();
  let watching = true;
  const onFrame = (t) => {
    const now = performance.now();
    if (now - last > 30) blocks.push([Math.round(last), Math.round(now)]);
    last = now;
    if (watching) requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);
  window.addEventListener('__talvero:answer', (e) => {
    const size = typeof e.detail === 'string' ? e.detail.length : 0;
    if (size > (marks.answerSize || 0)) { marks.answerSize = size; marks.answer = performance.now(); }
  });
  const observer = new MutationObserver(() => {
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Verlauf');
    if (button && marks.opened === undefined) {
      marks.opened = performance.now();
      button.click();
    }
    const row = document.querySelector('.history-item');
    const empty = document.querySelector('.history-view .empty-state');
    if (empty && !row && marks.empty === undefined) {
      // The empty history's figure, unless rows follow (then it showed while the rows loaded).
      marks.empty = performance.now();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        marks.emptyPainted = performance.now();
        setTimeout(() => report(marks.emptyPainted, 0), 1500);
      }));
    }
    if (row) {
      observer.disconnect();
      marks.inDocument = performance.now();
      requestAnimationFrame(() => requestAnimationFrame(() => report(performance.now(), 1)));
    }
  });
  let reported = false;
  const report = (ms, rows) => {
    if (reported) return;
    reported = true;
    watching = false;
    observer.disconnect();
    call({ cmd: 'report', args: { what: 'first_rows', value: {
      ms, in_document: marks.inDocument ?? -1, opened: marks.opened, answer: marks.answer ?? -1,
      empty_shown: marks.empty ?? -1, blocks, rows } } });
  };
  observer.observe(document, { childList: true, subtree: true });
})();)JS";

// The page fetching and parsing the same entries from its own scheme.
constexpr const char* kFetchFloor = R"JS((async () => {
  const call = (m) => window.webkit.messageHandlers.talvero.postMessage(JSON.stringify(m));
  const started = performance.now();
  const entries = await (await fetch('/bench/history.json', { cache: 'no-store' })).json();
  call({ cmd: 'report', args: { what: 'fetched', value: {
    ms: performance.now() - started, length: entries.length } } });
})();)JS";

// Scrolls `element` to its end (and on while its reveal sentinel lengthens it), four views a
// step and two frames a step, timing every frame; reports the gaps.
constexpr const char* kScroll = R"JS(
const call = (m) => window.webkit.messageHandlers.talvero.postMessage(JSON.stringify(m));
const scrollToEnd = async (element, what, maxSteps) => {
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  let last = await frame();
  const gaps = [];
  const timed = async () => { const t = await frame(); gaps.push(t - last); last = t; };
  let steps = 0;
  for (;;) {
    const end = element.scrollHeight - element.clientHeight;
    if (element.scrollTop >= end - 1 && !element.querySelector('.reveal-sentinel')) break;
    if (steps >= maxSteps) break;
    element.scrollTop = Math.min(end, element.scrollTop + element.clientHeight * 4);
    steps++;
    await timed();
    await timed();
  }
  await timed();
  await timed();
  const longest = gaps.reduce((a, b) => Math.max(a, b), 0);
  const over = gaps.filter((g) => g > 50).length;
  window.__benchSteps = steps;
  call({ cmd: 'report', args: { what, value: { steps, height: element.scrollHeight,
    top: element.scrollTop, longest5: [...gaps].sort((a, b) => b - a).slice(0, 5),
    view: element.clientHeight, frames: gaps.length, longest, over,
    revealed: Math.round(element.scrollHeight / 59) } } });
};
)JS";

constexpr const char* kScrollList = R"JS(
scrollToEnd(document.querySelector('.history-list'), 'scrolled', @STEPS@);
)JS";

// A static element as large as the list and as tall, the page's own nodes hidden.
constexpr const char* kScrollStatic = R"JS((() => {
  const list = document.querySelector('.history-list');
  const height = list.scrollHeight, view = list.clientHeight, width = list.clientWidth;
  for (const child of document.body.children) child.style.display = 'none';
  const scroller = document.createElement('div');
  scroller.style.cssText = `position:fixed;top:0;left:0;height:${view}px;width:${width}px;overflow-y:auto`;
  // Styles set by script: the page's policy drops inline style attributes of parsed markup.
  const rows = document.createElement('div');
  rows.style.height = `${height}px`;
  rows.style.background = 'repeating-linear-gradient(#222 0 58px,#333 58px 59px)';
  scroller.appendChild(rows);
  document.body.appendChild(scroller);
  scrollToEnd(scroller, 'static', window.__benchSteps);
})();)JS";

// The program's front end, and the same entries as one JSON array for the page's own floor.
class BenchAssets : public talvero::platform::shell::AssetSource {
 public:
  BenchAssets(std::shared_ptr<const talvero::platform::shell::AssetSource> app, std::string json)
      : app_(std::move(app)), json_(std::move(json)) {}
  std::optional<std::string> get(std::string_view path) const override {
    if (path == kHistoryJson) return json_;
    return app_->get(path);
  }
  std::vector<talvero::platform::shell::CspHash> csp_hashes() const override {
    return app_->csp_hashes();
  }

 private:
  std::shared_ptr<const talvero::platform::shell::AssetSource> app_;
  std::string json_;
};

const std::string& full_history_lines() {
  static const std::string lines = talvero::bench::history_lines(kEntries, kEntries);
  return lines;
}

std::string as_json_array(std::string lines) {
  std::replace(lines.begin(), lines.end(), '\n', ',');
  if (!lines.empty()) lines.pop_back();
  return "[" + lines + "]";
}

void seed_history(bool full) {
  talvero::testutil::write_file(talvero::store::transcripts_path(),
                                full ? full_history_lines() : std::string());
}

// At most this many scroll steps (0: to the end).
int scroll_steps = 0;

talvero::testing::PageReports*& reports = talvero::bench::page_reports;

WebKitWebView* main_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !found; l = l->next) {
    WebKitWebView* view = talvero::testing::web_view_in(GTK_WIDGET(l->data));
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (uri && std::string_view(uri).find("/index.html") != std::string_view::npos) found = view;
  }
  g_list_free(windows);
  return found;
}

// On the loop: the watcher for every load of the main page from now on.
void watch_first_rows() {
  WebKitWebView* view = main_view();
  if (!view) return;
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kWatchFirstRows, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                       talvero::testing::kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

void run_in_main_view(const std::string& script) {
  if (WebKitWebView* view = main_view())
    talvero::testing::run_in_bridge_world(view, script.c_str());
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ms(double v) { return std::to_string(std::lround(v)); }

struct Scroll {
  double longest = -1;
  int over = -1;
  int steps = 0;
  int frames = 0;
  double height = 0;
  double top = 0;
  int revealed = 0;
  std::string longest5;
};

struct Figures {
  std::vector<double> full, empty, fetched, ratios;
  std::string rounds;
  std::string timelines;
  int empty_before_rows = 0;  // loads of the full history that showed the empty state first  //
                              // what the page's thread did in each load with the full history
  std::vector<Scroll> list, still;
};

// One load's marks (ms since the load began, -1 when not seen): the largest answer's arrival,
// the empty state shown before the rows, and the page thread's gaps over 30 ms.
std::string timeline(const Json& r) {
  std::string out = ": answer handed to the page at " + ms(r["answer"].get<double>()) +
                    ", the empty state shown at " + ms(r["empty_shown"].get<double>()) +
                    ", view opened at " + ms(r["opened"].get<double>()) + "; gaps:";
  for (const auto& b : r["blocks"]) {
    out += " " + ms(b[0].get<double>()) + "-" + ms(b[1].get<double>());
  }
  return out;
}

std::optional<Json> first_rows(talvero::platform::shell::Application& app, bool full) {
  seed_history(full);
  app.handle().run_on_main([] {
    if (WebKitWebView* view = main_view()) webkit_web_view_reload_bypass_cache(view);
  });
  return reports->next("main", "first_rows", 120s);
}

std::optional<Scroll> scroll(talvero::platform::shell::Application& app, const char* what,
                             const char* script) {
  // In a block: the world keeps its globals from one script to the next.
  std::string all = "{" + std::string(kScroll) + script + "}";
  if (auto at = all.find("@STEPS@"); at != std::string::npos) {
    all.replace(at, 7, scroll_steps > 0 ? std::to_string(scroll_steps) : "Infinity");
  }
  app.handle().run_on_main([&] { run_in_main_view(all); });
  auto r = reports->next("main", what, 900s);
  if (!r) return std::nullopt;
  Scroll s;
  s.longest = (*r)["longest"].get<double>();
  s.over = (*r)["over"].get<int>();
  s.steps = (*r)["steps"].get<int>();
  s.frames = (*r)["frames"].get<int>();
  s.height = (*r)["height"].get<double>();
  s.top = (*r)["top"].get<double>();
  s.revealed = (*r)["revealed"].get<int>();
  for (const auto& g : (*r)["longest5"]) s.longest5 += (s.longest5.empty() ? "" : ", ") + ms(g);
  return s;
}

// For a profiler attached to the web process: `loads` loads of the page with the full history
// (or the empty one) after a pause, each one's first rows printed.
int profile_loads(talvero::platform::shell::Application& app, int loads, bool full) {
  std::fprintf(stderr, "loading in 10 s, %d times\n", loads);
  std::this_thread::sleep_for(10s);
  for (int i = 0; i < loads; ++i) {
    auto r = first_rows(app, full);
    if (!r) return 1;
    std::fprintf(stderr, "first rows at %s ms%s\n", ms((*r)["ms"].get<double>()).c_str(),
                 timeline(*r).c_str());
  }
  return 0;
}

int measure(talvero::platform::shell::Application& app, Figures& f, int profile, bool full) {
  if (!app.handle().get_window("main")->show().ok()) return 1;
  std::this_thread::sleep_for(3s);
  app.handle().run_on_main(watch_first_rows);
  // One load to warm the web process's caches alike for all that follow.
  if (!first_rows(app, true)) {
    std::fprintf(stderr, "the history view showed no rows\n");
    return 1;
  }
  if (profile > 0) return profile_loads(app, profile, full);
  for (int round = 0; round < kRounds; ++round) {
    auto full = first_rows(app, true);
    auto empty = first_rows(app, false);
    app.handle().run_on_main([] { run_in_main_view(kFetchFloor); });
    auto fetched = reports->next("main", "fetched", 120s);
    if (!full || !empty || !fetched || (*full)["rows"].get<int>() == 0 ||
        (*empty)["rows"].get<int>() != 0 || (*fetched)["length"] != kEntries) {
      auto text = [](const std::optional<Json>& j) {
        return j ? talvero::to_compact_json(*j) : std::string("none");
      };
      std::fprintf(stderr, "round %d: a figure is missing: %s, %s, %s\n", round + 1,
                   text(full).c_str(), text(empty).c_str(), text(fetched).c_str());
      return 1;
    }
    const double a = (*full)["ms"].get<double>(), b = (*empty)["ms"].get<double>(),
                 c = (*fetched)["ms"].get<double>();
    f.full.push_back(a);
    f.empty.push_back(b);
    f.fetched.push_back(c);
    f.ratios.push_back(a / (b + c));
    f.rounds += "\n  " + ms(a) + " (view opened at " + ms((*full)["opened"].get<double>()) +
                ", first row in the document at " + ms((*full)["in_document"].get<double>()) +
                ") vs " + ms(b) + " + " + ms(c) + " (" +
                std::to_string(f.ratios.back()).substr(0, 4) + " x)";
    f.timelines += "\n  round " + std::to_string(round + 1) + timeline(*full);
    if ((*full)["empty_shown"].get<double>() >= 0) ++f.empty_before_rows;
    std::fprintf(stderr, "first rows round %d of %d: %s\n", round + 1, kRounds,
                 f.rounds.substr(f.rounds.rfind('\n') + 1).c_str());
  }
  for (int round = 0; round < kScrollRounds; ++round) {
    auto full = first_rows(app, true);
    if (!full) return 1;
    std::this_thread::sleep_for(2s);
    auto list = scroll(app, "scrolled", kScrollList);
    auto still = scroll(app, "static", kScrollStatic);
    if (!list || !still) {
      std::fprintf(stderr, "scroll round %d did not end\n", round + 1);
      return 1;
    }
    std::fprintf(stderr, "scroll round %d of %d done\n", round + 1, kScrollRounds);
    f.list.push_back(*list);
    f.still.push_back(*still);
  }
  return 0;
}

}  // namespace

// No arguments: the benchmark ("steps N": at most N scroll steps, a shorter run). "profile N
// [empty]": N loads alone, for a profiler.
int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "steps") scroll_steps = std::atoi(argv[2]);
  const int profile = argc > 2 && std::string_view(argv[1]) == "profile" ? std::atoi(argv[2]) : 0;
  const bool profile_full = !(argc > 3 && std::string_view(argv[3]) == "empty");
  auto desktop = talvero::bench::PrivateGtkDesktop::open();
  if (!desktop) return 1;
  talvero::testutil::write_file(talvero::store::settings_path(),
                                R"({"startup_onboarding_done": true})");
  seed_history(true);
  talvero::platform::shell::GtkShellOptions options{desktop->path() / "webview", false, "main"};
  options.web_extensions_dir = TALVERO_WEB_EXTENSIONS_DIR;
  auto backend = talvero::platform::shell::make_gtk_shell_backend(std::move(options));
  if (!backend) return 1;
  talvero::testing::PageReports page_reports;
  reports = &page_reports;
  auto embedded =
      std::make_shared<const talvero::context::EmbeddedAssets>(talvero::context::frontend_table());
  auto context = talvero::context::generate_app_context(embedded);
  auto config = context.shell_config();
  config.assets = std::make_shared<BenchAssets>(embedded, as_json_array(full_history_lines()));
  auto built = talvero::platform::shell::Builder()
                   .invoke_handler(talvero::bench::report_or_dispatch)
                   .build(config, std::move(*backend));
  if (!built) return 1;
  std::optional<talvero::platform::shell::Application> app(std::move(*built));
  Figures f;
  int result = talvero::testing::run_beside_the_loop(
      *app, [&] { return measure(*app, f, profile, profile_full); });
  app.reset();
  if (result != 0 || profile > 0) return result;

  std::printf(
      "first rows of the history view with %d entries, each round (ms since the page's "
      "load began) vs the empty history's first rows + fetching and parsing the JSON:%s\n",
      kEntries, f.rounds.c_str());
  const double floor = median(f.empty) + median(f.fetched);
  talvero::bench::print_ratio_floor("first rows of the history view (median)", median(f.full), 1.5,
                                    "the empty history's first rows (" + ms(median(f.empty)) +
                                        " ms) plus fetching and parsing the same entries (" +
                                        ms(median(f.fetched)) + " ms)",
                                    floor, "ms");
  std::printf("(the rounds' own ratios, median: %.2f x)\n", median(f.ratios));
  std::printf(
      "loads of the full history that showed \"Noch nichts diktiert\" before the rows: "
      "%d of %d\n",
      f.empty_before_rows, kRounds);
  std::printf("what the page's thread did in each load of the full history (ms):%s\n",
              f.timelines.c_str());
  for (std::size_t i = 0; i < f.list.size(); ++i) {
    const Scroll& l = f.list[i];
    const Scroll& s = f.still[i];
    std::printf(
        "scroll %zu (%d steps, %d frames, to %.0f px of %.0f px, about %d rows revealed): longest "
        "frame "
        "gap %.0f ms (the five longest: %s), %d over 50 ms; the static element as tall (%d "
        "frames, %.0f px): longest %.0f ms (%s), %d over 50 ms\n",
        i + 1, l.steps, l.frames, l.top, l.height, l.revealed, l.longest, l.longest5.c_str(),
        l.over, s.frames, s.height, s.longest, s.longest5.c_str(), s.over);
    talvero::bench::print_floor("frame gaps over 50 ms scrolling the history to the end", l.over, 0,
                                "");
  }
  return 0;
}
