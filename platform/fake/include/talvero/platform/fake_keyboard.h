// FakeKeyboard: a KeyState whose held keys a test sets. Thread-safe, so a poll or capture
// thread may read while the test presses and releases. `on_query` runs before every answer
// (outside the lock), letting a test move a timeline along with the reads.
#pragma once

#include <functional>
#include <mutex>
#include <set>

#include "talvero/platform/keyboard.h"

namespace talvero::platform {

class FakeKeyboard : public KeyState {
 public:
  void press(VirtualKey vk);
  void release(VirtualKey vk);
  // Replaces the whole set of held keys.
  void set_held(std::set<VirtualKey> held);
  void release_all() { set_held({}); }
  // How many times is_vk_down was asked.
  int queries() const;

  bool is_vk_down(VirtualKey vk) override;

  std::function<void(VirtualKey)> on_query;

 private:
  mutable std::mutex mu_;
  std::set<VirtualKey> held_;
  int queries_ = 0;
};

}  // namespace talvero::platform
