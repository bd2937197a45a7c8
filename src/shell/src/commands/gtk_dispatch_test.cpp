// The program's commands on the desktop shell: two small pages on a private Xvfb call real
// commands through the dispatcher while the GTK loop runs on the main thread, and the tests
// watch from their own thread what the pages report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "shell_test_env.h"
#include "talvero/common/json.h"
#include "talvero/platform/gtk_shell.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/shell/dispatcher.h"
#include "talvero/store/data_files.h"
#include "talvero/store/history.h"
#include "testing/gtk_test_pages.h"
#include "x_session.h"

namespace talvero::shell {
namespace {

using namespace std::chrono_literals;
using platform::shell::Invocation;

// A page sends the calls a "probe" event names, all at once and in order without waiting for
// their answers, and reports each answer ("answer" with its index) and each echo through the
// command "report".
constexpr const char* kProbe = R"JS(
const T = window.__TALVERO__;
const report = (what, value) => T.invoke('report', { what, value });
T.listen('probe', (e) => {
  const p = e.payload;
  if (p.window !== T.label) return;
  if (p.echo !== undefined) report('echo', p.echo);
  if (p.reloads) {
    // Every reload the same as the first, which comes back whole.
    (async () => {
      let first = null;
      let same = true;
      for (let i = 0; i < p.reloads; ++i) {
        const text = JSON.stringify(await T.invoke('history_load'));
        if (first === null) first = text;
        else same = same && text === first;
      }
      report('reloaded', { same, history: JSON.parse(first) });
    })().catch((error) => report('reloaded', String(error)));
  }
  (p.calls || []).forEach((call, index) => {
    T.invoke(call.cmd, call.args).then(
        (value) => report('answer', { index, ok: true, value }),
        (error) => report('answer', { index, ok: false, error }));
  });
}).then(() => report('listen', 'ok'));
)JS";

std::shared_ptr<talvero::testing::MemoryAssets> pages() {
  auto a = std::make_shared<talvero::testing::MemoryAssets>();
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<script src=\"/__talvero/bridge.js\"></script><script src=\"/probe.js\"></script>"
      "</head><body></body></html>";
  a->files["/index.html"] = page;
  a->files["/overlay.html"] = page;
  a->files["/correction.html"] = page;
  a->files["/probe.js"] = kProbe;
  return a;
}

platform::shell::ShellConfig shell_config() {
  platform::shell::ShellConfig c;
  c.identifier = "talvero.gtk.dispatch.test";
  c.version = "0.1.93";
  for (auto [label, page] : {std::pair{"main", "index.html"},
                             {"overlay", "overlay.html"},
                             {"correction", "correction.html"}}) {
    platform::shell::WindowConfig w;
    w.label = label;
    w.page = page;
    w.title = "Talvero";
    w.size = {300, 200};
    w.visible = false;
    c.windows.push_back(w);
  }
  c.assets = pages();
  c.permissions.windows_by_command[std::string(platform::shell::kEventListen)] = {"main", "overlay",
                                                                                  "correction"};
  return c;
}

struct World {
  std::optional<testing::DataFolders> folders;
  std::optional<platform::shell::Application> app;
  talvero::testing::PageReports reports;
};
World* world = nullptr;

bool handle(Invocation& c) {
  if (c.command() != "report") return dispatch_command(c);
  auto what = c.text_arg("what");
  auto value = c.json_arg("value");
  if (what && value) world->reports.add(c.window_label(), *what, *value);
  c.resolve(nullptr);
  return true;
}

void probe(const Json& payload) { ASSERT_TRUE(world->app->handle().emit("probe", payload).ok()); }

Json call(const std::string& cmd, Json args = Json::object()) {
  return {{"cmd", cmd}, {"args", std::move(args)}};
}

// A settings write that waits (here for the data-file lock, as it would for its fsyncs) holds
// neither the loop nor another window: the overlay's command and an event to it go through
// meanwhile. The page that wrote reads its own write, even though it asked before the write
// had ended.
TEST(GtkDispatch, AWaitingWriteHoldsUpOnlyTheLaterCallsOfItsOwnPage) {
  std::unique_lock held(store::data_file_lock());
  probe({{"window", "main"},
         {"calls",
          {call("settings_patch", {{"patch", {{"language", "en"}}}}), call("settings_load")}}});
  probe({{"window", "overlay"}, {"echo", "frei"}, {"calls", {call("data_root_get")}}});

  auto echo = world->reports.next("overlay", "echo", 10s);
  ASSERT_TRUE(echo.has_value()) << "an event waited for the write";
  EXPECT_EQ(*echo, "frei");
  auto root = world->reports.next("overlay", "answer", 10s);
  ASSERT_TRUE(root.has_value()) << "another window's command waited for the write";
  EXPECT_EQ((*root)["value"], world->folders->root().string());
  EXPECT_FALSE(world->reports.next("main", "answer", 300ms).has_value())
      << "the write answered while it could not write";

  held.unlock();
  auto patched = world->reports.next("main", "answer");
  auto loaded = world->reports.next("main", "answer");
  ASSERT_TRUE(patched && loaded);
  EXPECT_EQ(*patched, (Json{{"index", 0}, {"ok", true}, {"value", nullptr}}));
  ASSERT_EQ((*loaded)["index"], 1);
  EXPECT_EQ((*loaded)["value"]["language"], "en") << *loaded;
}

// Errors come back from the blocking threads as they did from the loop: the data-file object
// for an unreadable file, the shell's own text for a bad argument.
TEST(GtkDispatch, ErrorsOfCommandsOffTheLoopReachThePageUnchanged) {
  world->folders->write("config/settings.json", "{ kaputt");
  probe({{"window", "main"},
         {"calls", {call("settings_load"), call("history_delete_entry", {{"ts", "x"}})}}});
  std::map<int, Json> answers;
  for (int i = 0; i < 2; ++i) {
    auto a = world->reports.next("main", "answer");
    ASSERT_TRUE(a.has_value());
    answers[(*a)["index"].get<int>()] = *a;
  }
  EXPECT_EQ(answers[0]["ok"], false);
  EXPECT_EQ(answers[0]["error"]["kind"], "Parse") << answers[0];
  EXPECT_EQ(answers[1]["ok"], false);
  EXPECT_THAT(
      answers[1]["error"].get<std::string>(),
      ::testing::AllOf(::testing::HasSubstr("history_delete_entry"), ::testing::HasSubstr("text")));
  std::filesystem::remove(world->folders->root() / "config/settings.json");
}

// The pages held back for the first page's first frames load once it is shown, and work.
TEST(GtkDispatch, PagesHeldForTheFirstPageLoadAndWorkOnceItIsShown) {
  for (const char* label : {"overlay", "correction"}) {
    probe({{"window", label}, {"calls", {call("data_root_get")}}});
    auto root = world->reports.next(label, "answer");
    ASSERT_TRUE(root.has_value()) << label;
    EXPECT_EQ((*root)["value"], world->folders->root().string()) << label;
  }
}

// Large answers one after the other, as the main page reloads the history after each dictation,
// come back whole (every character intact), and the shell still answers after WebKit has let
// go of its idle script context (10 s after its last use, looked at every 10 s).
TEST(GtkDispatch, ReloadsOfALargeHistoryComeBackWholeAndLeaveTheShellWorking) {
  constexpr int kEntries = 20000;
  const std::string last =
      "letzter Eintrag: Gr\xc3\xbc\xc3\x9f"
      "e \xf0\x9f\x8e\x99 \"\\ </script>";
  std::string content;
  Json written = Json::array();
  for (int i = 0; i < kEntries; ++i) {
    store::RawTranscript e{
        "2025-03-04T05:06:07Z",
        i + 1 == kEntries ? last : "Diktat " + std::to_string(i) + " mit W\xc3\xb6rtern", "de",
        3.25};
    content += store::transcript_line(e) + "\n";
    written.push_back(store::transcript_json(e));
  }
  world->folders->write("logs/transcripts.jsonl", content);
  probe({{"window", "main"}, {"reloads", 10}});
  auto reloaded = world->reports.next("main", "reloaded", 300s);
  ASSERT_TRUE(reloaded.has_value());
  ASSERT_TRUE(reloaded->is_object()) << *reloaded;
  EXPECT_EQ((*reloaded)["same"], true);
  const Json& history = (*reloaded)["history"];
  ASSERT_EQ(history.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(history[i], written[i]) << "entry " << i;
  }

  std::this_thread::sleep_for(21s);  // past WebKit's release of its idle context
  probe({{"window", "main"}, {"echo", "noch da"}, {"calls", {call("data_root_get")}}});
  EXPECT_EQ(world->reports.next("main", "echo"), Json("noch da"));
  auto root = world->reports.next("main", "answer");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)["value"], world->folders->root().string());
  std::filesystem::remove(world->folders->root() / "logs/transcripts.jsonl");
}

// The history of an unchanged file is sent again as it was deflated; a file changed since, by
// another program in place, with its size and its time as they were, or by the program itself,
// is read again and never answered with what it held before.
TEST(GtkDispatch, AHistoryIsSentAgainOnlyWhileItsFileIsUnchanged) {
  const auto path = world->folders->root() / "logs/transcripts.jsonl";
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    content += store::transcript_line({"2025-03-04T05:06:07Z",
                                       "Diktat " + std::to_string(1000 + i) + " mit Wörtern", "de",
                                       3.25}) +
               "\n";
  }
  world->folders->write("logs/transcripts.jsonl", content);
  // Answers are kept only for a file whose times are a second past.
  auto settled = [] { return !store::history_load().value().identity.empty(); };
  auto loaded = [](int reloads) -> std::optional<Json> {
    probe({{"window", "main"}, {"reloads", reloads}});
    auto reloaded = world->reports.next("main", "reloaded", 120s);
    if (!reloaded || !reloaded->is_object() || (*reloaded)["same"] != true) return std::nullopt;
    return (*reloaded)["history"];
  };
  auto texts = [](const std::optional<Json>& history) {
    std::vector<std::string> out;
    if (history) {
      for (const Json& e : *history) out.push_back(e["text"].get<std::string>());
    }
    return out;
  };
  ASSERT_TRUE(testutil::eventually(settled, 30s));
  auto first = texts(loaded(3));
  ASSERT_EQ(first.size(), 3000u);
  EXPECT_EQ(first[0], "Diktat 1000 mit Wörtern");

  const auto modified = std::filesystem::last_write_time(path);
  content.replace(content.find("Diktat 1000"), 11, "Diktat XXXX");
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::filesystem::last_write_time(path, modified);
  ASSERT_TRUE(testutil::eventually(settled, 30s));
  auto outside = texts(loaded(2));
  ASSERT_EQ(outside.size(), 3000u);
  EXPECT_EQ(outside[0], "Diktat XXXX mit Wörtern");

  probe({{"window", "main"},
         {"calls",
          {call("history_delete_entry",
                {{"ts", "2025-03-04T05:06:07Z"}, {"text", "Diktat XXXX mit Wörtern"}})}}});
  auto deleted = world->reports.next("main", "answer", 60s);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ((*deleted)["value"], true) << *deleted;
  ASSERT_TRUE(testutil::eventually(settled, 30s));
  auto after_delete = texts(loaded(2));
  ASSERT_EQ(after_delete.size(), 2999u);
  EXPECT_EQ(after_delete[0], "Diktat 1001 mit Wörtern");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace talvero::shell

int main(int argc, char** argv) {
  using namespace talvero::shell;
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  talvero::testutil::TempDir home;
  talvero::testing::use_private_gtk_environment(home.path(), false);

  World w;
  world = &w;
  w.folders.emplace();
  std::string why;
  auto x = talvero::fernhand_e2e::XSession::start(false, &why);
  if (!x) {
    std::fprintf(stderr, "no X session: %s\n", why.c_str());
    return 1;
  }
  ::setenv("DISPLAY", x->display_name().c_str(), 1);
  // The pages as the program has them: the main page first, the others once it is shown.
  auto backend =
      talvero::platform::shell::make_gtk_shell_backend({home / "webview", false, "main"});
  if (!backend) {
    std::fprintf(stderr, "gtk shell: %s\n", backend.error().c_str());
    return 1;
  }
  auto built = talvero::platform::shell::Builder().invoke_handler(handle).build(
      shell_config(), std::move(*backend));
  if (!built) {
    std::fprintf(stderr, "build: %s\n", built.error().message.c_str());
    return 1;
  }
  w.app.emplace(std::move(*built));

  int result = talvero::testing::run_beside_the_loop(*w.app, [&] {
    if (!w.reports.next("main", "listen", 60s)) {
      std::fprintf(stderr, "the main page did not load\n");
      return 1;
    }
    auto main_window = w.app->handle().get_window("main");
    if (!main_window || !main_window->show().ok()) {
      std::fprintf(stderr, "the main window did not show\n");
      return 1;
    }
    for (const char* label : {"overlay", "correction"}) {
      if (!w.reports.next(label, "listen", 60s)) {
        std::fprintf(stderr, "the %s page did not load\n", label);
        return 1;
      }
    }
    return RUN_ALL_TESTS();
  });
  w.app.reset();
  return result;
}
