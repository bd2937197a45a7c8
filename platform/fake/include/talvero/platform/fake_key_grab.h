// FakeKeyGrab: a KeyGrab that keeps what was reserved, for tests. `refuse` makes every later
// `reserve` fail with that text (the keys are kept all the same, as a backend keeps what it could
// take); an empty text lets them succeed again. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "talvero/platform/key_grab.h"

namespace talvero::platform {

class FakeKeyGrab : public KeyGrab {
 public:
  Status<std::string> reserve(const KeyCombination& keys) override;

  void refuse(std::string why);
  // What the last `reserve` asked for; empty before the first.
  KeyCombination reserved() const;
  // Every combination asked for, in order.
  std::vector<KeyCombination> history() const;

 private:
  mutable std::mutex mu_;
  std::vector<KeyCombination> history_;
  std::string refusal_;
};

}  // namespace talvero::platform
