// The desktop-entry text rules the autostart entry needs: writing a program path as the first,
// quoted argument of an Exec value, and reading the values back (string escapes, then the
// quoting of the command line).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::shell {

// `arg` as one quoted Exec argument: in double quotes, with '"', '`', '$' and '\' escaped by a
// backslash and '%' doubled.
std::string quote_exec_argument(std::string_view arg);

// A value as a desktop entry stores it: '\' doubled, line feed, tab and carriage return as
// "\n", "\t", "\r".
std::string escape_entry_value(std::string_view value);

// The value of `key` in the group "[Desktop Entry]", its string escapes undone; nothing when
// the key is absent.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

// An Exec value split into its arguments, quoting and "%%" undone; nothing when a quote is left
// open.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

}  // namespace talvero::shell
