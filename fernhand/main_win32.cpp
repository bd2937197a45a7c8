// fernhand for Windows: the same run on the Win32 desktop. Its arguments come in as UTF-16
// (wmain) and its lines go out as UTF-8 to pipes and files, as Unicode text to a console.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "paste_run.h"
#include "talvero/platform/win32_console.h"
#include "talvero/platform/win32_paste_desktop.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args = talvero::platform::utf8_arguments(argc, argv);
  std::unique_ptr<std::ostream> out = talvero::platform::make_std_handle_stream(STD_OUTPUT_HANDLE);
  std::unique_ptr<std::ostream> err = talvero::platform::make_std_handle_stream(STD_ERROR_HANDLE);
  talvero::fernhand::PasteEnv env;
  env.out = out.get();
  env.err = err.get();
  env.debug_enabled = [] { return _wgetenv(L"FERNHAND_DEBUG") != nullptr; };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  std::unique_ptr<talvero::platform::PasteDesktop> desktop =
      talvero::platform::make_win32_paste_desktop();
  return talvero::fernhand::run_paste(args, *desktop, env);
}
