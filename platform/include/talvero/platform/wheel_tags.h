// Which Python wheels this system runs, by the platform tag of a wheel's file name (Windows:
// win_amd64; here the x86-64 Linux tags that the running C library allows).
#pragma once

#include <string_view>

namespace talvero::platform {

// The platform part of the message when no wheel fits ("manylinux x86_64").
inline constexpr std::string_view kWheelPlatformName = "manylinux x86_64";

// Whether this system runs wheels built for `tag` (one part of a compound tag).
bool runs_wheel_platform(std::string_view tag);

// The rule for a C library of version major.minor: linux_x86_64, manylinux1_x86_64 (2.5),
// manylinux2010_x86_64 (2.12), manylinux2014_x86_64 (2.17) and manylinux_X_Y_x86_64, each
// when its version is at most the library's.
bool glibc_runs_wheel_platform(std::string_view tag, int major, int minor);

}  // namespace talvero::platform
