#include "talvero/platform/whole_file.h"

#include <windows.h>

#include <cwctype>
#include <iterator>

#include "utf16.h"

namespace talvero::platform {

namespace {

// The system's message in the user's language, without the line break it ends with.
std::string system_message(DWORD code) {
  wchar_t buffer[2048];
  DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  while (units > 0 && std::iswspace(buffer[units - 1])) --units;
  if (units == 0) return "unknown system error";
  return win32::to_utf8(std::wstring_view(buffer, units));
}

SystemError last_system_error() {
  DWORD code = GetLastError();
  return SystemError{code, system_message(code)};
}

Result<std::string, SystemError> read_all(HANDLE file) {
  std::string data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    data.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buffer[65536];
  while (true) {
    DWORD read = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;  // a pipe's writer is done: its end
      return err(last_system_error());
    }
    if (read == 0) break;
    data.append(buffer, read);
  }
  return data;
}

}  // namespace

Result<std::string, SystemError> read_whole_file(const std::string& path) {
  std::wstring wide = win32::to_wide(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return err(last_system_error());
  Result<std::string, SystemError> data = read_all(file);
  CloseHandle(file);
  return data;
}

}  // namespace talvero::platform
