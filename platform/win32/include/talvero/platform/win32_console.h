// What a Windows console program needs to speak UTF-8 inside: its arguments as UTF-8, and
// output streams on its standard handles that pass UTF-8 bytes unchanged to a pipe or file and
// write Unicode text to a console. Line feeds stay line feeds (no CR is added).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace talvero::platform {

// wmain's arguments, program path included. A lone surrogate becomes U+FFFD.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);

// `std_handle` is STD_OUTPUT_HANDLE or STD_ERROR_HANDLE. The text goes out on every flush (and
// when the stream is destroyed); a closed or missing handle swallows it.
std::unique_ptr<std::ostream> make_std_handle_stream(unsigned long std_handle);

}  // namespace talvero::platform
