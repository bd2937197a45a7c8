// The PortAudio backend of AudioHost (ALSA, and PulseAudio through ALSA's plugins).
//
// Opening initialises PortAudio with ALSA's and JACK's error printing silenced, so probing
// absent sound cards and JACK servers leaves stderr (the session log) alone. The device lists
// are the sound server's own sources (without the monitors of its sinks) and sinks, asked
// afresh at every call and named by their descriptions; their streams go to that server device
// through ALSA's pulse plugin. Without a reachable server (plain ALSA) the lists are
// PortAudio's own devices. The default input is the server's default source, or its first
// source when the default is a monitor, and none when only monitors are left: nothing records
// what the speakers play. Without a server, and for output, the defaults are PortAudio's
// (ALSA's default, which is the server's default when one runs).
// Supported input ranges are probed at 16000 Hz and at the device's default rate, for mono and
// stereo, once per device. Default configurations are 32-bit float with at most two channels
// at the default rate (a server device's own channels and rate). `pause` aborts the stream
// without draining it (a capture device that stopped delivering would hold a draining stop for
// seconds). A running stream's error callback hears of input overflows, output underflows and a
// stream that the device ended on its own.
#pragma once

#include <memory>
#include <string>

#include "talvero/common/result.h"
#include "talvero/platform/audio.h"

namespace talvero::platform {

// Fails with PortAudio's text when it cannot be initialised.
Result<std::unique_ptr<AudioHost>, std::string> open_portaudio_host();

}  // namespace talvero::platform
