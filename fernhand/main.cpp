// fernhand: puts a text file's contents on the clipboard, marked private, and pastes it into a
// target window (or only sets the clipboard). talvero starts it once per paste attempt.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "paste_run.h"
#include "talvero/platform/x11_paste_desktop.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  talvero::fernhand::PasteEnv env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.debug_enabled = [] { return std::getenv("FERNHAND_DEBUG") != nullptr; };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  std::unique_ptr<talvero::platform::PasteDesktop> desktop =
      talvero::platform::make_x11_paste_desktop_for_short_run();
  int code = talvero::fernhand::run_paste(args, *desktop, env);
  // The input was delivered when the run returned; destroying the desktop hands the clipboard
  // (and the X connection) to the holder that serves it after we exit.
  desktop.reset();
  return code;
}
