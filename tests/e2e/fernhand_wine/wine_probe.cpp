// wine_probe.exe: what fernhand's Wine tests ask of the Windows side, one command per run:
//   clipboard      the clipboard's Unicode text and the three private-mark formats:
//                  "text size=<block bytes> utf8=<hex>" (or "text missing"), then per mark
//                  "mark <name> size=<bytes> value=<first DWORD>" (or "mark <name> missing")
//   message N      the system's message for error code N (FormatMessageW), trailing line
//                  break removed
//   foreground     GetForegroundWindow() as a decimal number
//   iconic HWND    "1" when the window is minimised, else "0"
//   wait           prints "waiting" and lives until its standard input reaches end of file
//                  (a process that keeps Wine's desktop, and with it the clipboard, alive)
//   hold           opens the clipboard, prints "holding" and keeps it open until its standard
//                  input reaches end of file
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>

#include "test_program_io.h"

namespace {

using fernhand_wine::say;
using fernhand_wine::to_utf8;
using fernhand_wine::wait_for_end_of_input;

const wchar_t* const kMarks[] = {L"ExcludeClipboardContentFromMonitorProcessing",
                                 L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"};

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Wine hands the clipboard on to X in the background, and on a busy machine that can hold it for
// seconds after the last writer closed it: wait up to 10 s.
bool open_clipboard(HWND owner = nullptr) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (OpenClipboard(owner)) return true;
    Sleep(20);
  }
  return false;
}

int show_clipboard() {
  if (!open_clipboard()) {
    say("OpenClipboard failed: " + std::to_string(GetLastError()));
    return 1;
  }
  HANDLE text = GetClipboardData(CF_UNICODETEXT);
  if (text == nullptr) {
    say("text missing");
  } else {
    SIZE_T size = GlobalSize(text);
    auto* units = static_cast<const wchar_t*>(GlobalLock(text));
    say("text size=" + std::to_string(size) +
        " utf8=" + hex(to_utf8(units, static_cast<int>(wcsnlen(units, size / 2)))));
    GlobalUnlock(text);
  }
  for (const wchar_t* name : kMarks) {
    std::string line = "mark " + to_utf8(name, static_cast<int>(wcslen(name)));
    HANDLE mark = GetClipboardData(RegisterClipboardFormatW(name));
    if (mark == nullptr) {
      say(line + " missing");
      continue;
    }
    SIZE_T size = GlobalSize(mark);
    DWORD value = 0xFFFFFFFF;
    if (size >= sizeof value) value = *static_cast<const DWORD*>(GlobalLock(mark));
    GlobalUnlock(mark);
    say(line + " size=" + std::to_string(size) + " value=" + std::to_string(value));
  }
  CloseClipboard();
  return 0;
}

int show_message(DWORD code) {
  wchar_t buffer[2048];
  DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, buffer, 2048, nullptr);
  while (units > 0 && std::iswspace(buffer[units - 1])) --units;
  say(to_utf8(buffer, static_cast<int>(units)));
  return units > 0 ? 0 : 1;
}

int keep_desktop() {
  GetDesktopWindow();  // joins the desktop, so that Wine keeps it while we live
  say("waiting");
  wait_for_end_of_input();
  return 0;
}

// With a window of its own: Wine lets a second opener with no window share a clipboard that was
// opened with none.
int hold_clipboard() {
  HWND owner =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!open_clipboard(owner)) return 1;
  say("holding");
  wait_for_end_of_input();
  CloseClipboard();
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"clipboard") return show_clipboard();
  if (command == L"message" && argc > 2) return show_message(std::wcstoul(argv[2], nullptr, 10));
  if (command == L"foreground") {
    say(std::to_string(reinterpret_cast<std::intptr_t>(GetForegroundWindow())));
    return 0;
  }
  if (command == L"iconic" && argc > 2) {
    auto hwnd =
        reinterpret_cast<HWND>(static_cast<std::intptr_t>(std::wcstoll(argv[2], nullptr, 10)));
    say(IsIconic(hwnd) ? "1" : "0");
    return 0;
  }
  if (command == L"wait") return keep_desktop();
  if (command == L"hold") return hold_clipboard();
  std::fputs("usage: wine_probe clipboard | message N | foreground | iconic HWND | wait | hold\n",
             stderr);
  return 2;
}
