// Taking local paths, the user name and the computer name out of texts that leave the machine.
//
// First the paths: a drive path ("C:\" or "C:/"), a double slash ("//" or "\\"), and on this
// system "/" or "~/" at the start of the text or right after a blank, tab, line break, quote,
// backtick, "(", "[", "{", "<", "=", "," or ":". Each becomes "<local-path>" up to its
// terminator, which stays: a tab, a line break, a quote, an apostrophe or a backtick, a ':'
// before white space, or for a path right after an opening bracket the bracket that closes it
// (pairs inside the path skipped). A blank does not end a path. Then every whole occurrence of the
// user name and of the computer name (ASCII letters in any case) becomes "<redacted>"; a name that
// is blank after trimming is skipped.
#pragma once

#include <string>
#include <string_view>

namespace talvero::bootwell {

// With the names of `platform::user_name()` and `platform::computer_name()`, read now.
std::string redact_text(std::string_view text);
std::string redact_text_with(std::string_view text, std::string_view user_name,
                             std::string_view computer_name);

}  // namespace talvero::bootwell
