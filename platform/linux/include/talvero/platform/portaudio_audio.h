// The PortAudio backend of AudioHost (ALSA, and PulseAudio through ALSA's default device).
//
// Opening initialises PortAudio with ALSA's and JACK's error printing silenced, so probing
// absent sound cards and JACK servers leaves stderr (the session log) alone. The device list
// is the one PortAudio found at open, in its index order. Supported input ranges are probed at
// 16000 Hz and at the device's default rate, for mono and stereo, once per device. Default
// configurations are 32-bit float with at most two channels at the default rate. `pause`
// aborts the stream without draining it (a capture device that stopped delivering would hold a
// draining stop for seconds). A running
// stream's error callback hears of input overflows, output underflows and a stream that the
// device ended on its own.
#pragma once

#include <memory>
#include <string>

#include "talvero/common/result.h"
#include "talvero/platform/audio.h"

namespace talvero::platform {

// Fails with PortAudio's text when it cannot be initialised.
Result<std::unique_ptr<AudioHost>, std::string> open_portaudio_host();

}  // namespace talvero::platform
