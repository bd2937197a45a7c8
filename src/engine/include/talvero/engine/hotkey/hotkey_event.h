// HotkeyEvent: one byte on the hotkey event channel, sent by the hotkey callbacks to the
// runtime loop.
#pragma once

#include <cstdint>

namespace talvero::engine {

enum class HotkeyEvent : std::uint8_t {
  kPress = 0,       // every key of the record combination went down
  kRelease = 1,     // the record combination was let go
  kCorrection = 2,  // the correction combination went down
};

}  // namespace talvero::engine
