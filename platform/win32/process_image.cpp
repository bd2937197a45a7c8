/*
 * Turns a process id into the full path of its executable as UTF-8, giving nullopt at the first
 * step that fails.
 */
#include "talvero/platform/process_image.h"

#include <windows.h>

#include <string>

#include "utf16.h"

namespace talvero::platform {

namespace {
// MAX_PATH UTF-16 units, as the image name is asked for.
constexpr DWORD kImageNameUnits = 260;
}  // namespace

std::optional<std::string> process_image_path(std::uint32_t process_id) {
  if (process_id == 0) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return std::nullopt;
  wchar_t buffer[kImageNameUnits];
  DWORD size = kImageNameUnits;
  BOOL queried = QueryFullProcessImageNameW(process, 0, buffer, &size);
  // Closed before the query's result is looked at, so both outcomes release the handle.
  CloseHandle(process);
  if (queried == 0) return std::nullopt;
  // After a successful query, size is the length without the terminating null.
  return win32::to_utf8(std::wstring_view(buffer, size));
}

}  // namespace talvero::platform
