// paste_target.exe: a small Windows program for fernhand's Wine tests. It shows a top-level
// window with an edit control as its child, prints "ready top=<hwnd> child=<hwnd>" (decimal),
// and then reports what reaches the edit control:
//   - "key down scan=<hex> vk=<hex>" and "key up ..." for each key message, with the scan code
//     of its lParam and the virtual key of its wParam;
//   - "pasted <bytes>" when it gets WM_PASTE: the clipboard's Unicode text, written as UTF-8 to
//     the --out file (the edit control sends itself WM_PASTE on Ctrl+V);
//   - "right click" on a right button press (its context menu is suppressed).
// Options: --out FILE, --at X Y (the window's position, default 100 100), --minimized (start
// minimised), --hidden (never shown), --cursor-inside (put the cursor on the edit control). It ends
// when its standard input reaches end of file.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>

#include "test_program_io.h"

namespace {

using fernhand_wine::say;
using fernhand_wine::to_utf8;
using fernhand_wine::wait_for_end_of_input;

struct Options {
  std::wstring out = L"NUL";
  int x = 100;
  int y = 100;
  bool minimized = false;
  bool hidden = false;
  bool cursor_inside = false;
};

Options g_options;
WNDPROC g_edit_proc = nullptr;
HWND g_top = nullptr;

std::string clipboard_text() {
  std::string text;
  if (!OpenClipboard(nullptr)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* units = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = to_utf8(units, static_cast<int>(wcslen(units)));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

void record_paste() {
  std::string text = clipboard_text();
  if (FILE* f = _wfopen(g_options.out.c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  say("pasted " + std::to_string(text.size()));
}

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

void record_key(bool down, WPARAM vk, LPARAM lparam) {
  auto scan = static_cast<unsigned>((lparam >> 16) & 0xFF);
  say(std::string("key ") + (down ? "down" : "up") + " scan=" + hex(scan) +
      " vk=" + hex(static_cast<unsigned>(vk)));
}

LRESULT CALLBACK edit_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP:
      record_key(message == WM_KEYDOWN || message == WM_SYSKEYDOWN, wparam, lparam);
      return CallWindowProcW(g_edit_proc, hwnd, message, wparam, lparam);
    case WM_PASTE:
      record_paste();
      return 0;
    case WM_RBUTTONDOWN:
      say("right click");
      return 0;
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP:
      return 0;
    default:
      return CallWindowProcW(g_edit_proc, hwnd, message, wparam, lparam);
  }
}

LRESULT CALLBACK top_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  static HWND edit = nullptr;
  switch (message) {
    case WM_CREATE:
      edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 10, 10, 360,
                             240, hwnd, nullptr, nullptr, nullptr);
      g_edit_proc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_proc)));
      return 0;
    case WM_SETFOCUS:
      SetFocus(edit);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

Options parse(int argc, wchar_t** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--out" && i + 1 < argc) o.out = argv[++i];
    if (a == L"--at" && i + 2 < argc) {
      o.x = std::wcstol(argv[++i], nullptr, 10);
      o.y = std::wcstol(argv[++i], nullptr, 10);
    }
    if (a == L"--minimized") o.minimized = true;
    if (a == L"--hidden") o.hidden = true;
    if (a == L"--cursor-inside") o.cursor_inside = true;
  }
  return o;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  g_options = parse(argc, argv);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = top_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"fernhand_paste_target";
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&window_class);
  g_top = CreateWindowExW(0, window_class.lpszClassName, L"paste_target", WS_OVERLAPPEDWINDOW,
                          g_options.x, g_options.y, 400, 300, nullptr, nullptr,
                          window_class.hInstance, nullptr);
  if (!g_options.hidden) {
    ShowWindow(g_top, g_options.minimized ? SW_SHOWMINNOACTIVE : SW_SHOWNORMAL);
    UpdateWindow(g_top);
  }
  HWND edit = GetWindow(g_top, GW_CHILD);
  if (g_options.cursor_inside) {
    RECT rect;
    GetWindowRect(edit, &rect);
    SetCursorPos((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
  }
  say("ready top=" + std::to_string(reinterpret_cast<std::intptr_t>(g_top)) +
      " child=" + std::to_string(reinterpret_cast<std::intptr_t>(edit)));

  // The test ends this program by closing its standard input.
  DWORD thread = GetCurrentThreadId();
  std::thread([thread] {
    wait_for_end_of_input();
    PostThreadMessageW(thread, WM_QUIT, 0, 0);
  }).detach();

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
