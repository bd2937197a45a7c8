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

Result<std::string, SystemError> read_all(HANDLE file, std::size_t max_bytes) {
  std::string data;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return err(last_system_error());
  if (static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
    return err(SystemError{ERROR_FILE_TOO_LARGE, system_message(ERROR_FILE_TOO_LARGE)});
  }
  data.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  while (true) {
    // One byte past the limit tells a file at the limit from a longer one.
    std::size_t room = max_bytes - data.size() + 1;
    DWORD read = 0;
    DWORD want = static_cast<DWORD>(room < sizeof buffer ? room : sizeof buffer);
    if (!ReadFile(file, buffer, want, &read, nullptr)) return err(last_system_error());
    if (read == 0) break;
    data.append(buffer, read);
    if (data.size() > max_bytes) {
      return err(SystemError{ERROR_FILE_TOO_LARGE, system_message(ERROR_FILE_TOO_LARGE)});
    }
  }
  return data;
}

}  // namespace

Result<std::string, SystemError> read_whole_file(const std::string& path, std::size_t max_bytes) {
  std::wstring wide = win32::to_wide(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return err(last_system_error());
  Result<std::string, SystemError> data = err(SystemError{});
  // Only a file on disk: a pipe or a device could make the read wait or never end.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    data = err(SystemError{ERROR_INVALID_FUNCTION, "not a regular file"});
  } else {
    data = read_all(file, max_bytes);
  }
  CloseHandle(file);
  return data;
}

}  // namespace talvero::platform
