/*
 * Turns the argument list into a PasteArgs in one pass from left to right, returning at the first
 * bad argument. Options are recognised by exact, case-sensitive spelling, and whatever else
 * appears is taken as the text file's path. Whether something is missing is decided only after the
 * loop, since the options may follow the path.
 */
#include "paste_args.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "text_encoding.h"

namespace talvero::fernhand {

namespace {

// The "=" is part of the prefix, so a bare "--hwnd" does not match and is read as the path.
constexpr std::string_view kHwndPrefix = "--hwnd=";
constexpr std::string_view kMethodPrefix = "--method=";
constexpr std::string_view kClipboardOnly = "--clipboard-only";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// At most one sign, then one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_hwnd(std::string_view raw) {
  bool negative = false;
  std::string_view digits = raw;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // This rejects a second sign, spaces and hex before from_chars runs: "+-5" stops at the "-",
  // "0x1F" at the "x".
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  // from_chars takes no "+" but reads "-" itself, so it gets the digits with their minus sign.
  std::string_view number = negative ? raw.substr(raw.size() - digits.size() - 1) : digits;
  // Parsing the minus together with the digits lets -9223372036854775808 through, whose digits
  // alone exceed the signed range.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Changes ASCII letters only, whatever the locale, so the bytes of a multi-byte UTF-8 character
// stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view paste_method_name(PasteMethod method) {
  return method == PasteMethod::RightClick ? "RightClick" : "CtrlV";
}

Result<PasteArgs, std::string> parse_paste_args(std::span<const std::string> argv) {
  PasteArgs args;
  bool have_hwnd = false;
  bool have_path = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kHwndPrefix)) {
      std::string_view raw = arg.substr(kHwndPrefix.size());
      std::optional<std::int64_t> hwnd = parse_hwnd(raw);
      if (!hwnd) return err(fmt::format("invalid hwnd: {}", raw));
      args.hwnd = *hwnd;
      have_hwnd = true;
    } else if (arg.starts_with(kMethodPrefix)) {
      std::string value = ascii_lower(trim_white_space(arg.substr(kMethodPrefix.size())));
      if (value == "ctrl+v") {
        args.method = PasteMethod::CtrlV;
      } else if (value == "right-click") {
        args.method = PasteMethod::RightClick;
      } else {
        return err(fmt::format("unsupported paste method: {}", value));
      }
    } else if (arg == kClipboardOnly) {
      args.clipboard_only = true;
    } else {
      // Tracked by a flag and not by an empty text_file, because an empty argument counts as a
      // path too.
      if (have_path) return err(fmt::format("unexpected argument: {}", arg));
      args.text_file = std::string(arg);
      have_path = true;
    }
  }
  if (!args.clipboard_only && !have_hwnd) return err(std::string("missing --hwnd"));
  if (!have_path) return err(std::string("missing text file"));
  return args;
}

}  // namespace talvero::fernhand
