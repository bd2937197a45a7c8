// For tests only: pauses LeakSanitizer on the calling thread for a scope. ALSA's plugins (the
// PulseAudio one) allocate in their library initialisers when PortAudio first opens them and
// never free that memory; opening the host inside such a scope keeps those one-time blocks out
// of the leak report. Does nothing in builds without the sanitizer.
#pragma once

extern "C" {
void __lsan_disable() __attribute__((weak));
void __lsan_enable() __attribute__((weak));
}

namespace talvero::platform {

class LeakCheckPause {
 public:
  LeakCheckPause() {
    if (__lsan_disable) __lsan_disable();
  }
  ~LeakCheckPause() {
    if (__lsan_enable) __lsan_enable();
  }
  LeakCheckPause(const LeakCheckPause&) = delete;
  LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};

}  // namespace talvero::platform
