// The command line of fernhand: "--hwnd=N", "--method=ctrl+v|right-click", "--clipboard-only"
// and the path of the text file, in any order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "talvero/common/result.h"

namespace talvero::fernhand {

enum class PasteMethod { CtrlV = 0, RightClick = 1 };

// "CtrlV" or "RightClick", as the success line names the method.
std::string_view paste_method_name(PasteMethod method);

struct PasteArgs {
  std::int64_t hwnd = 0;  // 0 when none was given (clipboard-only runs)
  PasteMethod method = PasteMethod::CtrlV;
  bool clipboard_only = false;
  std::string text_file;
};

// Reads `argv` after its first element (the program path). The first problem met, in argument
// order and then "missing --hwnd" before "missing text file", is the error text.
Result<PasteArgs, std::string> parse_paste_args(std::span<const std::string> argv);

}  // namespace talvero::fernhand
