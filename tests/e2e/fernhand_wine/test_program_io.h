// What the Windows test programs share: their report lines on stdout, UTF-8 from the UTF-16 of
// Windows, and the end of standard input by which the tests stop them.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace fernhand_wine {

// One line, flushed at once: the tests wait for it.
inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

inline std::string to_utf8(const wchar_t* text, int units) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, units, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

inline void wait_for_end_of_input() {
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
}

}  // namespace fernhand_wine
