/*
 * Tests key capture in two ways. Most cases run the loop directly on a fake clock, with a keyboard
 * that follows a script by tick, so timing is exact and no thread is needed. The fixture further
 * down starts real threads on the system clock and keeps their handles for joining. Both record
 * the events sent, which describe turns into short lines to compare, and then look at the active
 * flag.
 */
#include "talvero/engine/hotkey/hotkey_capture.h"

#include <gtest/gtest.h>

#include "talvero/common/thread.h"
#include "talvero/engine/hotkey/hotkey_names.h"
#include "talvero/platform/fake_keyboard.h"
#include "test_support.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;

// Holds a token with several key codes through its first code alone. An empty text gives no keys,
// which the scripts use for "everything released".
std::set<platform::VirtualKey> keys_of(std::string_view text) {
  std::set<platform::VirtualKey> vks;
  for (const std::string& token : parse_hotkey_combo(text).tokens)
    vks.insert(key_vks(token)->front());
  return vks;
}

// "update ctrl,win STRG+WIN", "complete ...", "cancelled <id>".
std::vector<std::string> describe(const std::vector<std::pair<std::string, Json>>& sent,
                                  const std::string& id) {
  std::vector<std::string> out;
  for (const auto& [event, payload] : sent) {
    // A cancel carries the bare id as a string, not an object, so it has to be handled before the
    // fields are read.
    if (event == "hotkey:capture-cancelled") {
      out.push_back("cancelled " + payload.get<std::string>());
      continue;
    }
    EXPECT_EQ(payload["captureId"], id);
    EXPECT_EQ(payload.begin().key(), "captureId");
    std::string tokens;
    for (const auto& t : payload["tokens"]) {
      tokens += (tokens.empty() ? "" : ",") + t.get<std::string>();
    }
    const char* kind = event == "hotkey:capture-update"     ? "update"
                       : event == "hotkey:capture-complete" ? "complete"
                                                            : "?";
    out.push_back(std::string(kind) + " " + tokens + " " + payload["label"].get<std::string>());
  }
  return out;
}

// A capture run on the fake clock whose keyboard follows a script: entry i holds at the tick
// 20 * i ms after the start (the last entry stays).
class ScriptedCapture {
 public:
  explicit ScriptedCapture(std::vector<std::string> ticks) : ticks_(std::move(ticks)) {
    start_ = clock_.mono_now();
    // The loop's own key queries drive the script: the clock moves only in its 20 ms sleep, so the
    // queries of one tick all see the same entry. The callback holds this, so the object must stay
    // where it is.
    keys_.on_query = [this](platform::VirtualKey) {
      const auto i = static_cast<std::size_t>((clock_.mono_now() - start_) / 20ms);
      // Needs at least one entry. The last one repeats, so a script must lead to a completion, a
      // cancel or a new generation, or the loop would not return.
      keys_.set_held(keys_of(ticks_[std::min(i, ticks_.size() - 1)]));
      // Runs on every query, many times in one tick, so a hook that should act once has to guard
      // itself.
      if (on_tick_query) on_tick_query(i);
    };
  }
  void run(const std::string& id) { hotkey_capture_loop(env(), id, flags_.begin_capture()); }
  HotkeyCaptureEnv env() { return {events_, keys_, clock_, flags_, nullptr}; }

  std::function<void(std::size_t tick)> on_tick_query;
  testing::RecordingEvents events_;
  HotkeyCaptureFlags flags_;

 private:
  std::vector<std::string> ticks_;
  FakeClock clock_;
  MonoTime start_;
  platform::FakeKeyboard keys_;
};

// Each script is traced tick by tick. In the first, tick 0 arms the capture, ticks 1 and 2 each
// add a key and send an update, and tick 3 finds nothing held and completes.
TEST(HotkeyCaptureTest, KeyTimelinesGiveUpdatesAndTheirEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> ticks;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"ctrl, then win, then let go",
       {"", "ctrl", "ctrl+win", ""},
       {"update ctrl STRG", "update ctrl,win STRG+WIN", "complete ctrl,win STRG+WIN"}},
      {"win before ctrl gives the same end",
       {"", "win", "win+ctrl", ""},
       {"update win WIN", "update ctrl,win STRG+WIN", "complete ctrl,win STRG+WIN"}},
      {"ctrl alone", {"", "ctrl", "ctrl", ""}, {"update ctrl STRG", "complete ctrl STRG"}},
      {"a mouse button sorts after every key",
       {"", "mouse-left", "mouse-left+ctrl", ""},
       {"update mouse-left MAUS LINKS", "update ctrl,mouse-left STRG+MAUS LINKS",
        "complete ctrl,mouse-left STRG+MAUS LINKS"}},
      {"keys held at the start count only after all were let go",
       {"mouse-left", "mouse-left+ctrl", "", "f5", ""},
       {"update f5 F5", "complete f5 F5"}},
      {"escape cancels even with other keys held",
       {"", "ctrl", "ctrl+escape", "ctrl", ""},
       {"update ctrl STRG", "cancelled id"}},
      {"the same key twice reports once",
       {"", "ctrl", "ctrl+a", "ctrl", "ctrl+a", ""},
       {"update ctrl STRG", "update ctrl,a STRG+A", "complete ctrl,a STRG+A"}},
      {"the combination is the union of all keys pressed",
       {"", "ctrl+shift", "shift", "shift+alt", ""},
       {"update ctrl,shift STRG+SHIFT", "update ctrl,alt,shift STRG+ALT+SHIFT",
        "complete ctrl,alt,shift STRG+ALT+SHIFT"}},
  };
  for (const Case& c : cases) {
    ScriptedCapture capture(c.ticks);
    capture.run("id");
    EXPECT_EQ(describe(capture.events_.sent(), "id"), c.events) << c.name;
    EXPECT_FALSE(capture.flags_.active()) << c.name;
  }
}

TEST(HotkeyCaptureTest, TokensAreInCaptureOrderAndLabelled) {
  EXPECT_EQ(held_key_tokens({"mouse-back", "a", "win", "shift", "alt", "ctrl", "f5"}),
            (std::vector<std::string>{"ctrl", "alt", "shift", "win", "a", "f5", "mouse-back"}));
  const std::vector<std::string> tokens = {"space",         "delete",      "escape",
                                           "backspace",     "mouse-right", "mouse-middle",
                                           "mouse-forward", "num-3",       "page-up"};
  EXPECT_EQ(combo_label(tokens),
            "LEER+ENTF+ESC+RÜCKTASTE+MAUS RECHTS+MAUS MITTE+MAUS VOR+NUM-3+PAGE-UP");
  auto names = capture_key_names();
  // 46 names from the key table, 26 letters, 10 digits, 24 function keys and 10 number pad digits.
  ASSERT_EQ(names.size(), 116u);
  EXPECT_EQ(names[0], "ctrl");
  EXPECT_EQ(names[45], "quote");
  EXPECT_EQ(names[46], "a");
  EXPECT_EQ(names[115], "num-9");
}

// The generation goes from 1 to 2 during tick 1, while nothing is held. The check after that
// tick's sleep ends the old loop before it can see ctrl at tick 2.
TEST(HotkeyCaptureTest, ANewerStartEndsTheOlderSilently) {
  ScriptedCapture capture({"", "", "ctrl", ""});
  bool started = false;
  capture.on_tick_query = [&](std::size_t tick) {
    if (tick == 1 && !started) {
      started = true;
      capture.flags_.begin_capture();  // a newer capture starts meanwhile
    }
  };
  capture.run("old");
  EXPECT_TRUE(capture.events_.sent().empty());
  EXPECT_TRUE(capture.flags_.active()) << "the newer capture still pauses the hotkeys";
}

TEST(HotkeyCaptureTest, AnOlderCaptureCompletingUnderANewerOneKeepsThePause) {
  // The newer start comes while the older one is in the tick that completes it.
  ScriptedCapture capture({"", "ctrl", ""});
  bool started = false;
  capture.on_tick_query = [&](std::size_t tick) {
    // Tick 2 is already past the generation check, so the old loop still sends its completion. Its
    // finish is refused, because the number is now 2.
    if (tick == 2 && !started) {
      started = true;
      capture.flags_.begin_capture();
    }
  };
  capture.run("old");
  EXPECT_EQ(describe(capture.events_.sent(), "old"),
            (std::vector<std::string>{"update ctrl STRG", "complete ctrl STRG"}));
  EXPECT_TRUE(capture.flags_.active());
}

TEST(HotkeyCaptureTest, EscapeOfAnOlderCaptureKeepsTheNewerPause) {
  ScriptedCapture capture({"", "escape"});
  capture.on_tick_query = [&](std::size_t tick) {
    // Testing for generation 1 makes this act once, as the call itself raises the number to 2.
    if (tick == 1 && capture.flags_.generation() == 1) capture.flags_.begin_capture();
  };
  capture.run("old");
  EXPECT_EQ(describe(capture.events_.sent(), "old"), std::vector<std::string>{"cancelled old"});
  EXPECT_TRUE(capture.flags_.active());
}

// Starts capture threads and keeps them, so the test can join them.
struct KeptThreads {
  std::vector<std::thread> threads;
  std::mutex mu;
  ThreadSpawner spawner() {
    return [this](std::string name, std::function<void()> fn) -> Result<std::thread, std::string> {
      auto t = spawn_named_thread(std::move(name), std::move(fn));
      if (!t) return err(t.error());
      std::lock_guard lock(mu);
      threads.push_back(std::move(t).value());
      // An empty thread makes hotkey_capture_start skip its detach, so the real handle stays here
      // to be joined. Handles are stored in the order of the starts.
      return std::thread();
    };
  }
  void join(std::size_t i) { threads.at(i).join(); }
  ~KeptThreads() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

class HotkeyCaptureThreadTest : public ::testing::Test {
 protected:
  HotkeyCaptureEnv env() { return {events_, keys_, system_clock(), flags_, kept_.spawner()}; }
  // The loop ends only on keys or a new generation, so without this the join in KeptThreads could
  // wait forever after a failed assertion.
  void TearDown() override { flags_.cancel(); }  // no capture outlives a failed test

  testing::RecordingEvents events_;
  platform::FakeKeyboard keys_;
  HotkeyCaptureFlags flags_;
  KeptThreads kept_;  // joined before the objects above go
};

TEST_F(HotkeyCaptureThreadTest, StartRunsANamedThreadThatReportsUnderItsId) {
  std::mutex mu;
  std::string name;
  keys_.on_query = [&](platform::VirtualKey) {
    // Queries come from the capture threads, and two of them can overlap for a moment after the
    // second start.
    std::lock_guard lock(mu);
    if (name.empty()) name = current_thread_name();
  };
  ASSERT_TRUE(hotkey_capture_start(env(), "first").ok());
  EXPECT_TRUE(flags_.active());
  ASSERT_TRUE(hotkey_capture_start(env(), "second").ok());
  kept_.join(0);  // the first ends at its next check, silently
  // One whole tick of the second capture with nothing held arms it (a tick asks at most 123
  // codes).
  const int asked = keys_.queries();
  while (keys_.queries() < asked + 124) std::this_thread::sleep_for(1ms);
  // Pressed any earlier, ctrl could count as held from the start and would give no update. 124
  // queries cannot fit in one tick, so at least one has ended with nothing held.
  keys_.set_held(keys_of("ctrl"));
  // Waiting for the update before the release makes sure a poll saw the key, since a short press
  // could fall between two polls.
  ASSERT_TRUE(events_.wait_for(1));
  EXPECT_TRUE(flags_.active());
  keys_.release_all();
  kept_.join(1);
  EXPECT_EQ(describe(events_.sent(), "second"),
            (std::vector<std::string>{"update ctrl STRG", "complete ctrl STRG"}));
  EXPECT_FALSE(flags_.active());
  // Linux keeps at most 15 characters of a thread name and this one has 22, so the comparison uses
  // the kernel's form.
  EXPECT_EQ(name, kernel_thread_name("talvero-hotkey-capture"));
}

TEST_F(HotkeyCaptureThreadTest, CancelEndsTheCaptureWithoutAnEvent) {
  ASSERT_TRUE(hotkey_capture_start(env(), "c").ok());
  // The thread may be anywhere between its first check and its sleep. With no key held it has
  // nothing to report, and its next generation check ends it.
  EXPECT_TRUE(hotkey_capture_cancel(flags_)->is_null());
  EXPECT_FALSE(flags_.active()) << "the hotkeys respond again at once";
  kept_.join(0);
  EXPECT_TRUE(events_.sent().empty());
}

TEST(HotkeyCaptureStartTest, AThreadThatCannotStartLiftsThePauseAndFails) {
  testing::RecordingEvents events;
  platform::FakeKeyboard keys;
  HotkeyCaptureFlags flags;
  // This spawner fails without running the body, so only hotkey_capture_start itself can clear the
  // flag that begin_capture set.
  HotkeyCaptureEnv env{events, keys, system_clock(), flags,
                       [](std::string, std::function<void()>) -> Result<std::thread, std::string> {
                         return err(std::string("Resource temporarily unavailable"));
                       }};
  auto r = hotkey_capture_start(env, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "hotkey listener failed to start: Resource temporarily unavailable");
  EXPECT_FALSE(flags.active());
}

}  // namespace
}  // namespace talvero::engine
