/*
 * Records the key combination a user presses and reports it through events. Starting a capture
 * takes a new generation number from the shared flags and runs the polling loop on its own thread.
 * The loop waits until nothing is held, gathers the keys pressed from then on, and ends when they
 * are all released or escape is pressed. A newer start or a cancel changes the generation, which
 * an older loop notices at its next check and then ends without a further event.
 */
#include "talvero/engine/hotkey/hotkey_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "talvero/common/thread.h"
#include "talvero/engine/hotkey/hotkey_names.h"
#include "talvero/engine/hotkey/hotkey_poll.h"

namespace talvero::engine {
namespace {

using namespace std::chrono_literals;

// Modifiers come first in a fixed order, other keys next and mouse buttons last.
int capture_rank(const std::string& name) {
  if (name == "ctrl") return 0;
  if (name == "alt") return 1;
  if (name == "shift") return 2;
  if (name == "win") return 3;
  if (name.rfind("mouse-", 0) == 0) return 6;
  return 5;
}

std::string token_label(const std::string& token) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"ctrl", "STRG"},
      {"alt", "ALT"},
      {"shift", "SHIFT"},
      {"win", "WIN"},
      {"space", "LEER"},
      {"delete", "ENTF"},
      {"escape", "ESC"},
      {"backspace", "RÜCKTASTE"},
      {"mouse-left", "MAUS LINKS"},
      {"mouse-right", "MAUS RECHTS"},
      {"mouse-middle", "MAUS MITTE"},
      {"mouse-back", "MAUS ZURÜCK"},
      {"mouse-forward", "MAUS VOR"},
  };
  if (auto it = labels.find(token); it != labels.end()) return it->second;
  std::string upper = token;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

std::span<const std::string> capture_key_names() {
  // Built once, so the returned span stays valid for every later capture.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const KeyTableRow& row : key_table()) n.emplace_back(row.token);
    for (char c = 'a'; c <= 'z'; ++c) n.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) n.emplace_back(1, c);
    for (int i = 1; i <= 24; ++i) n.push_back(fmt::format("f{}", i));
    for (int i = 0; i <= 9; ++i) n.push_back(fmt::format("num-{}", i));
    return n;
  }();
  return names;
}

std::vector<std::string> held_key_tokens(const std::set<std::string>& names) {
  std::vector<std::string> tokens(names.begin(), names.end());  // already in byte order
  // The stable sort keeps byte order within a rank: a, ctrl, f5, win becomes ctrl, win, a, f5.
  std::stable_sort(tokens.begin(), tokens.end(), [](const std::string& a, const std::string& b) {
    return capture_rank(a) < capture_rank(b);
  });
  return tokens;
}

std::string combo_label(std::span<const std::string> tokens) {
  std::string label;
  for (const std::string& t : tokens) {
    if (!label.empty()) label += '+';
    label += token_label(t);
  }
  return label;
}

Json hotkey_capture_payload(const std::string& capture_id, const std::vector<std::string>& tokens) {
  Json payload = Json::object();
  payload["captureId"] = capture_id;
  payload["tokens"] = tokens;
  payload["label"] = combo_label(tokens);
  return payload;
}

void hotkey_capture_loop(const HotkeyCaptureEnv& env, const std::string& capture_id,
                         std::uint64_t generation) {
  // A cancel or a newer start may have come before this thread first ran.
  if (env.flags.generation() != generation) return;
  bool armed = false;
  std::set<std::string> names;
  for (;;) {
    std::vector<std::string> held;
    for (const std::string& name : capture_key_names()) {
      if (is_key_down(env.keys, name)) held.push_back(name);
    }
    if (!armed) {
      // Keys still down from before the capture, such as the click that started it, do not count
      // until everything has been let go once.
      armed = held.empty();
    } else if (std::find(held.begin(), held.end(), "escape") != held.end()) {
      // Clears the active flag before the event goes out, so a listener finds the capture already
      // ended. If a newer capture has begun, finish leaves its flag alone, but the event is still
      // sent under the old id.
      env.flags.finish(generation);
      env.events.emit("hotkey:capture-cancelled", capture_id);
      return;
    } else if (!held.empty()) {
      const std::size_t before = names.size();
      // Released keys stay in the set, so the result is the union of what was pressed. An update
      // goes out only when the set grows.
      names.insert(held.begin(), held.end());
      if (names.size() > before) {
        env.events.emit("hotkey:capture-update",
                        hotkey_capture_payload(capture_id, held_key_tokens(names)));
      }
    } else if (!names.empty()) {
      env.flags.finish(generation);
      env.events.emit("hotkey:capture-complete",
                      hotkey_capture_payload(capture_id, held_key_tokens(names)));
      return;
    }
    env.clock.sleep_for(20ms);
    if (env.flags.generation() != generation) return;
  }
}

CommandResult hotkey_capture_start(const HotkeyCaptureEnv& env, const std::string& capture_id) {
  // Done before the thread starts, so the capture is already active when this function returns.
  const std::uint64_t generation = env.flags.begin_capture();
  // The copied env still refers to the caller's events, keys, clock and flags, which therefore
  // have to outlive the thread.
  auto body = [env, capture_id, generation] { hotkey_capture_loop(env, capture_id, generation); };
  Result<std::thread, std::string> thread =
      env.spawn ? env.spawn("talvero-hotkey-capture", body)
                : spawn_named_thread("talvero-hotkey-capture", body);
  if (!thread) {
    // No loop will run to clear the active flag, so it is cleared here.
    env.flags.finish(generation);
    return err(Json(HotkeyListenerError{thread.error()}.text()));
  }
  // A spawner may keep the thread and return an empty one, on which detach would throw.
  if (thread->joinable()) thread->detach();
  return Json(nullptr);
}

CommandResult hotkey_capture_cancel(HotkeyCaptureFlags& flags) {
  flags.cancel();
  return Json(nullptr);
}

}  // namespace talvero::engine
