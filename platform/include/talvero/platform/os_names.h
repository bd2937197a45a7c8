// The file names that differ between Windows and this system, in one table: store, engine and
// the installer build every such path from here.
#pragma once

#include <string_view>

namespace talvero::platform::os_names {

// A venv's interpreter, relative to the venv folder (Windows: Scripts\python.exe).
inline constexpr std::string_view kVenvPython = "bin/python";
// A bare Python runtime's interpreter, relative to its folder (Windows: python.exe).
inline constexpr std::string_view kBarePython = "bin/python3";
// The uv program in the installer's tools folder (Windows: uv.exe).
inline constexpr std::string_view kUvProgram = "uv";

}  // namespace talvero::platform::os_names
