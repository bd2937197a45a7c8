/*
 * Checks the hotkey polling on a fake clock and a fake keyboard, so that the times of the events
 * come out exactly. Listener turns a list of held keys, one entry per 20 ms tick, into a list of
 * timed events; the timeline tests compare that list and run their cases once with full evaluation
 * and once with quiet ticks skipped. Other tests call the callbacks directly and look at the
 * channel, the windows and the log. One test runs the real thread on the system clock, and the
 * last ones apply hotkeys from a settings file in a temporary folder.
 */
#include "talvero/engine/hotkey/hotkey_poll.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "talvero/common/testing.h"
#include "talvero/common/thread.h"
#include "talvero/platform/fake_key_grab.h"
#include "talvero/platform/fake_keyboard.h"
#include "test_support.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// The first virtual key of every token of a hotkey text.
std::set<platform::VirtualKey> keys_of(std::string_view text) {
  // Tokens that come out of parse_hotkey_combo have codes, which is why the result of key_vks can
  // be dereferenced here. "ctrl+win" gives 0x11 and 0x5B. A misspelt name in a tick empties the
  // whole text and so reads as no keys held.
  std::set<platform::VirtualKey> vks;
  for (const std::string& token : parse_hotkey_combo(text).tokens)
    vks.insert(key_vks(token)->front());
  return vks;
}

// How a listener's ticks are run: each one evaluated, or as the poll thread runs them, told
// whether the keys are the same as at the last tick (the thread's wait on the keyboard stayed
// quiet) so that a tick that could report nothing is skipped.
enum class Ticks { kEvaluated, kSkippedWhenQuiet };

// A listener on the fake clock whose callbacks note "<ms>:press", "<ms>:release" and
// "<ms>:correction", milliseconds counted from its creation.
class Listener {
 public:
  // The state is given the same clock reading as start_, since the fake clock has not moved in
  // between; a press on the first tick is therefore noted as 0 ms.
  Listener(std::string_view record, std::string_view correction, Ticks ticks = Ticks::kEvaluated)
      : ticks_(ticks),
        start_(clock_.mono_now()),
        state_({[this] { note("press"); }, [this] { note("release"); },
                [this] { note("correction"); }},
               parse_hotkey_combo(record), parse_hotkey_combo(correction), clock_.mono_now()) {}

  // One tick per entry, 20 ms apart. An entry is a hotkey text of the keys held at that tick;
  // a leading "[c]" means a hotkey capture runs during it.
  void run(const std::vector<std::string>& ticks) {
    // Taken by value, because a leading "[c]" is cut off before the rest is read as a hotkey text.
    for (std::string tick : ticks) {
      const bool capture = tick.rfind("[c]", 0) == 0;
      if (capture) tick = tick.substr(3);
      // The flags are switched only on a change, so neighbouring "[c]" entries form one capture
      // and not several.
      if (capture && !flags_.active()) flags_.begin_capture();
      if (!capture && flags_.active()) flags_.cancel();
      std::set<platform::VirtualKey> held = keys_of(tick);
      // Has to be worked out before held_ is replaced on the next line. It plays the part of the
      // quiet wait in the poll loop.
      const bool unchanged = held == held_;
      keys_.set_held(held_ = std::move(held));
      if (ticks_ == Ticks::kEvaluated) {
        state_.poll_once(keys_, clock_, flags_);
      } else {
        state_.tick(keys_, clock_, flags_, unchanged);
      }
      // The clock moves on after the tick, so entry n, counted from 0, runs at n * 20 ms. It is
      // not reset between calls: a second run goes on where the first one ended.
      clock_.sleep_for(20ms);
    }
  }

  const Events& events() const { return events_; }
  HotkeyState& state() { return state_; }
  platform::FakeKeyboard& keys() { return keys_; }

 private:
  // Callbacks run inside the tick, before the clock moves, so an event carries the time of the
  // entry that caused it.
  void note(const std::string& what) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono_now() - start_);
    events_.push_back(std::to_string(ms.count()) + ":" + what);
  }

  Ticks ticks_;
  // The keys of the last entry, kept across calls of run, so that the first entry after an apply
  // can count as unchanged.
  std::set<platform::VirtualKey> held_;
  FakeClock clock_;
  MonoTime start_;
  platform::FakeKeyboard keys_;
  HotkeyCaptureFlags flags_;
  Events events_;
  // Declared last, because its constructor reads clock_ and its callbacks use clock_, start_ and
  // events_; those are built before it and destroyed after it.
  HotkeyState state_;
};

std::vector<std::string> repeat(const std::string& tick, int n) {
  return std::vector<std::string>(n, tick);
}

// Joins runs of ticks into one timeline; the parts keep their order, so the times follow from the
// lengths. Two single ticks and 12 repeated ones put the next entry at 14 * 20 = 280 ms.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(HotkeyPollTest, KeyTimelinesGiveTheirEvents) {
  struct Case {
    const char* name;
    std::string record, correction;
    std::vector<std::string> ticks;
    Events events;
  };
  // The expected times follow from the position of an entry times 20 ms. In the early second
  // press, the keys are down again from 40 ms; at 240 ms the spacing is still 10 ms short, so the
  // press comes at 260 ms. In the overlapping combinations, ctrl+shift gives the correction at 20
  // ms, win joins for the press at 40 ms, letting go of shift at 60 ms changes nothing for the
  // record keys, and win alone at 80 ms is the release.
  const Case cases[] = {
      {"press and release",
       "ctrl+win",
       "win+ctrl+delete",
       {"", "ctrl", "ctrl+win", "ctrl+win", "ctrl", ""},
       {"40:press", "80:release"}},
      {"first press right after the start",
       "ctrl+win",
       "",
       {"ctrl+win", ""},
       {"0:press", "20:release"}},
      {"holding does not repeat; one release",
       "ctrl+win",
       "",
       concat({repeat("ctrl+win", 5), {"win", "win", ""}}),
       {"0:press", "100:release"}},
      {"an early second press waits for 250 ms",
       "ctrl+win",
       "",
       concat({{"ctrl+win", ""}, repeat("ctrl+win", 12), {""}}),
       {"0:press", "20:release", "260:press", "280:release"}},
      {"a tap inside the 250 ms gives nothing",
       "ctrl+win",
       "",
       concat({{"ctrl+win", ""}, repeat("ctrl+win", 4), repeat("", 20)}),
       {"0:press", "20:release"}},
      {"default combinations: press, correction, release",
       "ctrl+win",
       "win+ctrl+delete",
       {"ctrl+win", "ctrl+win+delete", "ctrl+win+delete", "ctrl+win", ""},
       {"0:press", "20:correction", "80:release"}},
      {"record before correction in one tick",
       "ctrl+win",
       "ctrl+win+delete",
       {"ctrl+win+delete", "ctrl+win+delete", ""},
       {"0:press", "0:correction", "40:release"}},
      {"overlapping combinations",
       "ctrl+win",
       "ctrl+shift",
       {"ctrl", "ctrl+shift", "ctrl+shift+win", "ctrl+win", "win"},
       {"20:correction", "40:press", "80:release"}},
      {"the correction has no spacing rule",
       "ctrl+win",
       "ctrl+delete",
       {"ctrl+delete", "", "ctrl+delete", "ctrl+delete", ""},
       {"0:correction", "40:correction"}},
      {"a capture in between hides a whole press",
       "ctrl+win",
       "win+ctrl+delete",
       {"[c]ctrl+win", "[c]", "[c]ctrl+win+delete", "[c]", "", "ctrl+win"},
       {"100:press"}},
      {"keys held through the end of a capture press after it",
       "ctrl+win",
       "",
       {"", "[c]ctrl+win", "ctrl+win", ""},
       {"40:press", "60:release"}},
      {"a release during a capture comes after it",
       "ctrl+win",
       "",
       {"ctrl+win", "[c]ctrl+win", "[c]", "[c]", ""},
       {"0:press", "80:release"}},
      {"an empty record text disables it",
       "",
       "ctrl+delete",
       {"ctrl+win", "ctrl+delete", ""},
       {"20:correction"}},
      {"an unknown name disables the hotkey", "ctrl+foo", "", {"ctrl", "ctrl+win", ""}, {}},
  };
  for (const Case& c : cases) {
    // Both ways have to give the same events, which shows that a skipped tick would have reported
    // nothing.
    for (Ticks ticks : {Ticks::kEvaluated, Ticks::kSkippedWhenQuiet}) {
      // A new listener for each run, so that no held flag, event or clock time carries over.
      Listener listener(c.record, c.correction, ticks);
      listener.run(c.ticks);
      EXPECT_EQ(listener.events(), c.events)
          << c.name << (ticks == Ticks::kEvaluated ? "" : ", quiet ticks skipped");
    }
  }
}

// `apply` between ticks: each case runs its first ticks, applies `record` and `correction`, then
// runs the rest; both ways of running the ticks give the same events.
TEST(HotkeyPollTest, ApplyBetweenTicksGivesItsEvents) {
  struct Case {
    const char* name;
    std::string record, correction;
    std::vector<std::string> before;
    std::string new_record, new_correction;
    std::vector<std::string> after;
    Events events;
  };
  // The clock runs on through the apply. In the second case the old keys are held up to 260 ms and
  // let go at 280 ms, which is the release; the new keys, down all along, press one tick later at
  // 300 ms. In the third case three ticks of alt+shift match nothing and leave the state settled,
  // so with quiet ticks skipped the press at 60 ms depends on apply clearing that mark.
  const Case cases[] = {
      // Old keys held on, new keys alone do nothing yet; the old keys' release ends the hold.
      {"new hotkeys during a held press still release it",
       "ctrl+win",
       "win+ctrl+delete",
       {"ctrl+win"},
       "alt+shift",
       "win+ctrl+delete",
       concat({repeat("ctrl+win", 2),
               {"ctrl+win+alt+shift", "ctrl"},
               repeat("", 8),
               {"alt+shift", "alt+shift", ""}}),
       {"0:press", "80:release", "260:press", "300:release"}},
      {"the new keys held when the old ones are let go press next",
       "ctrl+win",
       "",
       {"ctrl+win"},
       "alt+shift",
       "",
       concat({repeat("ctrl+win+alt+shift", 13), repeat("alt+shift", 3), {""}}),
       {"0:press", "280:release", "300:press", "340:release"}},
      {"new keys held and untouched since before the apply",
       "ctrl+win",
       "",
       repeat("alt+shift", 3),
       "alt+shift",
       "",
       {"alt+shift", "alt+shift", ""},
       {"60:press", "100:release"}},
      {"reapplying the same hotkey keeps the hold without a new press",
       "ctrl+win",
       "",
       {"ctrl+win"},
       "ctrl+win",
       "",
       concat({repeat("ctrl+win", 20), {""}}),
       {"0:press", "420:release"}},
      {"applying lets a held correction fire again",
       "ctrl+win",
       "ctrl+delete",
       {"ctrl+delete"},
       "ctrl+win",
       "ctrl+delete",
       {"ctrl+delete", ""},
       {"0:correction", "20:correction"}},
  };
  for (const Case& c : cases) {
    for (Ticks ticks : {Ticks::kEvaluated, Ticks::kSkippedWhenQuiet}) {
      Listener listener(c.record, c.correction, ticks);
      listener.run(c.before);
      listener.state().apply(parse_hotkey_combo(c.new_record),
                             parse_hotkey_combo(c.new_correction));
      // The new combination is returned at once, even in the cases where the old one is still held
      // and decides the release.
      EXPECT_EQ(listener.state().record_combo(), parse_hotkey_combo(c.new_record)) << c.name;
      listener.run(c.after);
      EXPECT_EQ(listener.events(), c.events)
          << c.name << (ticks == Ticks::kEvaluated ? "" : ", quiet ticks skipped");
    }
  }
}

TEST(HotkeyPollTest, ResolvesTheTextsOfHotkeysApply) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt arg, setting;
    std::string record;
  };
  // The rows with an empty string matter most: an empty argument beats a filled setting, and an
  // empty setting beats the default. Only the row with neither value reaches the default.
  const Case cases[] = {
      {"alt+f5", "shift+f1", "alt+f5"},         {"", "shift+f1", ""},
      {std::nullopt, "shift+f1", "shift+f1"},   {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, "ctrl+win"},
  };
  for (const Case& c : cases) {
    // One table serves both hotkeys. The other hotkey gets neither argument nor setting, so a
    // mix-up of the two would bring its default into the result.
    EXPECT_EQ(resolve_hotkey_texts(c.arg, std::nullopt, c.setting, std::nullopt).record, c.record);
    // The condition asks whether a value is present, not whether it is filled, so a row with an
    // empty string still expects the empty string. Only the last row needs the other default.
    EXPECT_EQ(resolve_hotkey_texts(std::nullopt, c.arg, std::nullopt, c.setting).correction,
              c.arg || c.setting ? c.record : "win+ctrl+delete");
  }
}

TEST(HotkeyPollTest, ApplyingTextsParsesAndLogsThemQuoted) {
  // Starts with a valid record hotkey, so that finding it empty at the end proves the unknown name
  // replaced it.
  HotkeyState state({}, parse_hotkey_combo("ctrl+win"), {}, MonoTime{});
  ::testing::internal::CaptureStderr();
  // The quoted x with its backslash is no key, so the record text parses to an empty combination,
  // yet the log still shows the text as given. The newline after f5 is trimmed by the parser but
  // appears escaped in the log, which keeps the message on one line.
  apply_hotkey_texts(state, {"Strg+\"x\"\\", "f5\n"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[hotkey] updated record=\"Strg+\\\"x\\\"\\\\\" correct=\"f5\\n\"\n");
  EXPECT_TRUE(state.record_combo().empty());
  EXPECT_EQ(state.correction_combo(), parse_hotkey_combo("f5"));
}

// The tokens whose codes a reservation holds, so that it reads as a hotkey text.
std::set<std::string> reserved_tokens(const platform::KeyCombination& keys) {
  // Compares whole code lists, so ctrl is recognised only with its three codes together. A test
  // that reserves another key has to add its name to the list below.
  std::set<std::string> tokens;
  for (const char* name : {"ctrl", "win", "delete", "f9", "shift", "mouse-left"}) {
    if (std::find(keys.begin(), keys.end(), *key_vks(name)) != keys.end()) tokens.insert(name);
  }
  // Fewer names than entries means that the reservation holds a key outside the list or the same
  // key twice.
  EXPECT_EQ(tokens.size(), keys.size()) << "a reservation of other keys";
  return tokens;
}

// Only the correction combination is reserved, from `keep_correction_keys` on and anew at every
// apply (a disabled one reserves nothing); a refusal is logged and the polling reads it anyway.
TEST(HotkeyPollTest, TheCorrectionCombinationIsReservedAndARefusalIsOnlyLogged) {
  Listener listener("ctrl+win", "win+ctrl+delete");
  platform::FakeKeyGrab grab;
  ::testing::internal::CaptureStderr();
  // Reserves the current combination at once, without waiting for an apply.
  listener.state().keep_correction_keys(grab);
  EXPECT_EQ(reserved_tokens(grab.reserved()), (std::set<std::string>{"ctrl", "delete", "win"}));
  // The unknown foo disables the correction hotkey. The record keys shift and mouse-left are
  // valid, so an empty reservation also shows that they are not passed on.
  listener.state().apply(parse_hotkey_combo("shift+mouse-left"), parse_hotkey_combo("ctrl+foo"));
  EXPECT_TRUE(grab.reserved().empty()) << "a disabled correction hotkey gives its keys back";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  grab.refuse("another program holds 1 of 4 grabs");
  ::testing::internal::CaptureStderr();
  listener.state().apply(parse_hotkey_combo("ctrl+win"), parse_hotkey_combo("ctrl+f9"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[hotkey] correction hotkey not reserved: another program holds 1 of 4 grabs\n");
  // The fake still reports the list it was asked for after a refusal, so the request itself can be
  // checked.
  EXPECT_EQ(reserved_tokens(grab.reserved()), (std::set<std::string>{"ctrl", "f9"}));
  // The first ticks of this listener, so the correction is noted at 0 ms although three
  // reservations came before.
  listener.run({"ctrl+f9", ""});
  EXPECT_EQ(listener.events(), Events{"0:correction"});
}

class HotkeyCallbacksTest : public ::testing::Test {
 protected:
  // Both ends of the channel are made by one call, so the members are optionals that the
  // constructor body fills.
  HotkeyCallbacksTest() {
    auto [tx, rx] = make_channel<HotkeyEvent>();
    sender_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
  }
  // Empties the channel and stops at the first result without a value, so a call returns only the
  // events sent since the previous one.
  std::vector<HotkeyEvent> received() {
    std::vector<HotkeyEvent> got;
    for (auto r = receiver_->try_recv(); r.status == RecvStatus::kValue;
         r = receiver_->try_recv()) {
      got.push_back(*r.value);
    }
    return got;
  }

  testing::FakeDesktop desktop_;
  testing::RecordingEvents ui_;
  std::optional<Sender<HotkeyEvent>> sender_;
  std::optional<Receiver<HotkeyEvent>> receiver_;
};

TEST_F(HotkeyCallbacksTest, PressCapturesTheLastWindowOutsideTheProgram) {
  auto last_outside = std::make_shared<WindowSlot>();
  auto target = std::make_shared<WindowSlot>();
  // Windows 10 and 11 are the program's own in this test; 500 and 600 further down lie outside.
  HotkeyCallback press =
      make_record_press_callback(*sender_, {10, 11}, last_outside, target, desktop_);
  struct Step {
    std::optional<Hwnd> foreground;
    std::optional<Hwnd> captured;
    std::string line;
  };
  // The steps build on each other, because the slot for the last outside window keeps its value.
  // With no outside window seen so far, the first two presses capture nothing. After 500 was in
  // front, both the own window 11 and a missing foreground give 500, until 600 replaces it.
  const Step steps[] = {
      {10, std::nullopt, "[runtime] press: foreground=Some(10) captured=None\n"},
      {std::nullopt, std::nullopt, "[runtime] press: foreground=None captured=None\n"},
      {500, 500, "[runtime] press: foreground=Some(500) captured=Some(500)\n"},
      {11, 500, "[runtime] press: foreground=Some(11) captured=Some(500)\n"},
      {std::nullopt, 500, "[runtime] press: foreground=None captured=Some(500)\n"},
      {600, 600, "[runtime] press: foreground=Some(600) captured=Some(600)\n"},
  };
  for (const Step& s : steps) {
    desktop_.foreground = s.foreground;
    ::testing::internal::CaptureStderr();
    press();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), s.line);
    EXPECT_EQ(target->get(), s.captured);
  }
  // One event per press, including the two that captured no window.
  EXPECT_EQ(received(), std::vector<HotkeyEvent>(6, HotkeyEvent::kPress));
}

TEST_F(HotkeyCallbacksTest, ReleaseLogsAndForwards) {
  ::testing::internal::CaptureStderr();
  // The first call builds the callback around a copy of the sender, and the second pair of
  // parentheses runs it.
  make_record_release_callback (*sender_)();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[runtime] release\n");
  EXPECT_EQ(received(), std::vector<HotkeyEvent>{HotkeyEvent::kRelease});
}

TEST_F(HotkeyCallbacksTest, CorrectionTogglesTheWindowOnlyWithALastText) {
  auto window = std::make_shared<testing::FakeAppWindow>();
  desktop_.windows["correction"] = window;
  bool has_text = false;
  // The lambda refers to has_text, so the assignment further down changes what the same callback
  // sees.
  HotkeyCallback correction = make_correction_callback(
      *sender_, [&] { return has_text; }, desktop_, ui_);

  ::testing::internal::CaptureStderr();
  correction();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[runtime] correction hotkey pressed (last_text? false)\n");
  EXPECT_TRUE(window->calls.empty());

  has_text = true;
  correction();  // hidden: shown and focused
  correction();  // visible: hidden
  // Stands for a visibility that could not be read, which the callback treats as hidden.
  window->visible = std::nullopt;
  correction();  // unreadable: shown
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "focus", "hide", "show", "focus"}));
  auto sent = ui_.sent();
  // Three presses had a text, but only the two that showed the window announce it; hiding sends
  // nothing to the interface.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "correction:open");
  EXPECT_TRUE(sent[0].second.is_null());
  // Four presses so far gave four events, the one without a text included.
  EXPECT_EQ(received(), std::vector<HotkeyEvent>(4, HotkeyEvent::kCorrection));

  desktop_.windows.clear();
  correction();  // no window: only the event
  EXPECT_EQ(received(), std::vector<HotkeyEvent>{HotkeyEvent::kCorrection});
}

// Runs the real loop in its own thread, so the order of the steps matters. Keys are released only
// after the press has arrived, otherwise the loop could miss the short hold. The two-second limits
// only bound the waiting when an event fails to come.
TEST(HotkeyPollThreadTest, RunsNamedAndReportsWithinATick) {
  platform::FakeKeyboard keys;
  HotkeyCaptureFlags flags;
  std::mutex mu;
  std::string thread_name;
  auto [tx, rx] = make_channel<HotkeyEvent>();
  // The correction callback is null and its combination empty, so only press and release can
  // arrive. The press callback runs on the poll thread, which is how it gets at that thread's
  // name.
  auto state = std::make_shared<HotkeyState>(
      HotkeyCallbacks{[&, tx = tx] {
                        std::lock_guard lock(mu);
                        thread_name = current_thread_name();
                        tx.send(HotkeyEvent::kPress);
                      },
                      make_record_release_callback(tx), nullptr},
      parse_hotkey_combo("ctrl+win"), HotkeyCombo{}, system_clock().mono_now());
  std::stop_source stop;
  ::testing::internal::CaptureStderr();
  auto thread = start_hotkey_poll_thread(state, keys, system_clock(), flags, stop.get_token());
  ASSERT_TRUE(thread.ok());
  keys.set_held(keys_of("ctrl+win"));
  auto pressed = rx.recv_timeout(2s);
  keys.release_all();
  auto released = rx.recv_timeout(2s);
  // Has to come before the join, since the loop leaves only when a stop is requested.
  stop.request_stop();
  thread->join();
  // Taken after the join, so the thread can write nothing more and thread_name can be read without
  // the mutex.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pressed.value, HotkeyEvent::kPress);
  EXPECT_EQ(released.value, HotkeyEvent::kRelease);
  // The expected name goes through kernel_thread_name as well, so that both sides have the form in
  // which the system reports it.
  EXPECT_EQ(thread_name, kernel_thread_name("talvero-hotkey-poll"));
  EXPECT_EQ(log.rfind("[hotkey] polling listener started\n", 0), 0u) << log;
}

}  // namespace
}  // namespace talvero::engine

namespace talvero::engine {
namespace {

// Points the data root at a temporary folder, so the settings are read from there and not from the
// user's own. The state starts with shift+f1 and shift+f2, which are neither the defaults nor
// values applied in these tests; a hotkey left untouched can thus be told from a replaced one.
class HotkeysApplyTest : public ::testing::Test {
 protected:
  void write_settings(const std::string& json) {
    testutil::write_file(dir_ / "config/settings.json", json);
  }
  testutil::TempDir dir_;
  // Uses the path of dir_, so it has to be declared after it.
  testutil::ScopedEnv env_{"TALVERO_DATA_ROOT", dir_.path().string()};
  HotkeyState state_{
      {}, parse_hotkey_combo("shift+f1"), parse_hotkey_combo("shift+f2"), MonoTime{}};
};

TEST_F(HotkeysApplyTest, UsesArgumentThenSettingThenDefault) {
  ::testing::internal::CaptureStderr();
  // No settings file exists yet and no argument is given, so both hotkeys fall back to their
  // defaults.
  EXPECT_TRUE(hotkeys_apply(state_, std::nullopt, std::nullopt)->is_null());
  EXPECT_EQ(state_.record_combo(), parse_hotkey_combo("ctrl+win"));
  EXPECT_EQ(state_.correction_combo(), parse_hotkey_combo("win+ctrl+delete"));

  // Mixes the sources in one call: record has no argument and takes the stored alt+f5, while
  // correction takes its argument and does not need the null setting.
  write_settings(R"({"hotkey": "alt+f5", "correct_hotkey": null})");
  EXPECT_TRUE(hotkeys_apply(state_, std::nullopt, "ctrl+f9")->is_null());
  EXPECT_EQ(state_.record_combo(), parse_hotkey_combo("alt+f5"));
  EXPECT_EQ(state_.correction_combo(), parse_hotkey_combo("ctrl+f9"));

  // The empty argument beats the stored alt+f5. Correction has neither an argument nor a stored
  // value this time and returns to its default, so the ctrl+f9 applied before is not remembered.
  EXPECT_TRUE(hotkeys_apply(state_, "", std::nullopt)->is_null());
  EXPECT_TRUE(state_.record_combo().empty()) << "an empty argument disables the hotkey";
  EXPECT_EQ(state_.correction_combo(), parse_hotkey_combo("win+ctrl+delete"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[hotkey] updated record=\"\" correct=\"win+ctrl+delete\"\n"),
            std::string::npos)
      << log;
}

TEST_F(HotkeysApplyTest, AnUnreadableSettingsFileChangesNothing) {
  write_settings("{not json");
  // Both arguments are given, so the file would not be needed to resolve the texts; the call still
  // fails on it and applies neither.
  auto r = hotkeys_apply(state_, "ctrl+win", "ctrl+delete");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()["kind"], "Parse");
  EXPECT_EQ(state_.record_combo(), parse_hotkey_combo("shift+f1"));
  EXPECT_EQ(state_.correction_combo(), parse_hotkey_combo("shift+f2"));
}

}  // namespace
}  // namespace talvero::engine
