/*
 * Starts named threads whose uncaught exceptions are reported to one process-wide handler, or to
 * stderr when none is set, and don't end the process. spawn_named_thread wraps the given function
 * in run_reporting_panic, which passes failures to report_panic.
 */
#include "talvero/common/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

namespace talvero {
namespace {

std::mutex& handler_mutex() {
  static std::mutex mu;
  return mu;
}

PanicHandler& handler_slot() {
  static PanicHandler handler;
  return handler;
}

}  // namespace

void set_panic_handler(PanicHandler handler) {
  std::lock_guard lock(handler_mutex());
  handler_slot() = std::move(handler);
}

void report_panic(std::string_view thread_name, std::string_view message) {
  PanicHandler handler;
  {
    std::lock_guard lock(handler_mutex());
    // The handler is copied under the lock and called after it is released. Otherwise a handler
    // that calls set_panic_handler would deadlock.
    handler = handler_slot();
  }
  if (handler) {
    handler(thread_name, message);
  } else {
    std::fprintf(stderr, "thread '%.*s' panicked: %.*s\n", static_cast<int>(thread_name.size()),
                 thread_name.data(), static_cast<int>(message.size()), message.data());
  }
}

void run_reporting_panic(std::string_view thread_name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    report_panic(thread_name, e.what());
  } catch (...) {
    report_panic(thread_name, "unknown exception");
  }
}

// Linux allows 16 bytes with the terminator and refuses longer names outright, so an uncut name
// would not be set at all.
std::string kernel_thread_name(std::string_view name) { return std::string(name.substr(0, 15)); }

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

Result<std::thread, std::string> spawn_named_thread(std::string name, std::function<void()> fn) {
  try {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
      // Reports carry the full name, not the cut one.
      run_reporting_panic(name, fn);
    });
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace talvero
