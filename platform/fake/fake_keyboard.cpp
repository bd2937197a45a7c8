/*
 * Simulates which keys are down, from a set that tests change, and counts the queries.
 */
#include "talvero/platform/fake_keyboard.h"

namespace talvero::platform {

void FakeKeyboard::press(VirtualKey vk) {
  std::lock_guard lock(mu_);
  held_.insert(vk);
}

void FakeKeyboard::release(VirtualKey vk) {
  std::lock_guard lock(mu_);
  held_.erase(vk);
}

void FakeKeyboard::set_held(std::set<VirtualKey> held) {
  std::lock_guard lock(mu_);
  held_ = std::move(held);
}

int FakeKeyboard::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

bool FakeKeyboard::is_vk_down(VirtualKey vk) {
  // Runs before the lock is taken, so the hook can call press() or release() without deadlock and
  // affect this answer.
  if (on_query) on_query(vk);
  std::lock_guard lock(mu_);
  ++queries_;
  return held_.count(vk) > 0;
}

}  // namespace talvero::platform
