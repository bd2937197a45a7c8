// Named threads whose panics are logged.
//
// Every thread of the program starts through `spawn_named_thread`. An exception that escapes
// the thread's function is a panic: it is handed to the panic handler (the session log installs
// one) and ends that thread only, never the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "talvero/common/result.h"

namespace talvero {

using PanicHandler = std::function<void(std::string_view thread_name, std::string_view message)>;

// Replaces the process-wide panic handler; the default writes to stderr.
void set_panic_handler(PanicHandler handler);
// Hands one panic to the current handler.
void report_panic(std::string_view thread_name, std::string_view message);
// Runs `fn`; an exception that escapes it is reported as a panic of `thread_name`, not rethrown.
void run_reporting_panic(std::string_view thread_name, const std::function<void()>& fn);

// Starts `fn` on a thread named `name` (cut to the 15 bytes Linux keeps). Fails with the
// system's text when no thread can be made.
Result<std::thread, std::string> spawn_named_thread(std::string name, std::function<void()> fn);

// The current thread's name as the system keeps it ("" when it has none).
std::string current_thread_name();

// The name as Linux keeps it: at most 15 bytes.
std::string kernel_thread_name(std::string_view name);

}  // namespace talvero
