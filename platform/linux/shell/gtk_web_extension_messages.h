// The messages between the GTK shell and its extension in the web process.
#pragma once

namespace talvero::platform::shell {

// To a page, no parameters: collect the page's script garbage now.
inline constexpr const char* kCollectGarbageMessage = "talvero:collect-garbage";

}  // namespace talvero::platform::shell
