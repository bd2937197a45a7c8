// The modes of what our writers create: the user's data is the user's alone.
#pragma once

namespace talvero::platform {

inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

}  // namespace talvero::platform
