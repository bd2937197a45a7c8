/*
 * Replaces the process's terminate handler with one that writes the thread's name and the text of
 * the active exception to the session log, then runs the handler that was there before. Installing
 * it more than once has no effect.
 */
#include "talvero/shell/panic_hook.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "talvero/common/thread.h"
#include "talvero/store/session_log.h"

namespace talvero::shell {

namespace {

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void log_terminate() {
  store::write_log_line("panic", fmt::format("panicked at thread '{}':\n{}", current_thread_name(),
                                             current_exception_text()));
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

std::string current_exception_text() {
  std::exception_ptr current = std::current_exception();
  // std::terminate can also run without an exception, for instance when a joinable std::thread is
  // destroyed.
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void install_panic_hook() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  store::install_panic_log_hook();
  previous_terminate = std::set_terminate(log_terminate);
}

}  // namespace talvero::shell
