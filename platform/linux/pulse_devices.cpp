/*
 * Lists a PulseAudio server's sources or sinks, or picks its default source, by turning libpulse's
 * callbacks into one blocking call. Each public function fills in a Query and hands it to
 * run_query, which connects and turns a private main loop on the calling thread. Once the context
 * is ready, on_state starts the request, and the later callbacks write devices, error and done
 * into that same Query. The loop runs until done is set or the time is up. Because the callbacks
 * run inside the loop's dispatch, the Query needs no lock.
 */
#include "pulse_devices.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <memory>

namespace talvero::platform {
namespace {

// Covers the connection and all answers together, not each step.
constexpr auto kAnswerTime = std::chrono::seconds(2);

// The callbacks hold a plain pointer to this object, so it must stay at one address while the
// context can still call them.
struct Query {
  bool sources = true;
  // Asks the server's defaults first and lists the sources after.
  bool default_source = false;
  std::string default_source_name;
  std::vector<PulseDeviceInfo> found;
  bool done = false;
  std::string error;  // set when the query failed
};

PulseDeviceInfo device_info(const char* name, const char* description,
                            const pa_sample_spec& format) {
  PulseDeviceInfo info{name ? name : "", description ? description : "", format.channels,
                       format.rate};
  // Gives callers a text to show even when the server sends no description.
  if (info.description.empty()) info.description = info.name;
  return info;
}

// Called once per device, then once with eol > 0 (the end) or eol < 0 (a failure).
bool list_ended(pa_context* context, int eol, Query& query) {
  if (eol == 0) return false;
  // Devices received before the failure are not returned: run_query reports the error instead of
  // the partial list.
  if (eol < 0) query.error = pa_strerror(pa_context_errno(context));
  query.done = true;
  return true;
}

void on_source(pa_context* context, const pa_source_info* info, int eol, void* user) {
  auto& query = *static_cast<Query*>(user);
  if (list_ended(context, eol, query) || !info) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;  // what a sink plays, not a microphone
  query.found.push_back(device_info(info->name, info->description, info->sample_spec));
}

void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* user) {
  auto& query = *static_cast<Query*>(user);
  if (list_ended(context, eol, query) || !info) return;
  query.found.push_back(device_info(info->name, info->description, info->sample_spec));
}

void run_operation(pa_context* context, pa_operation* op, Query& query) {
  // Unref gives up only our reference; the request goes on and its callback still comes. A null
  // operation will never call back, so done is set here, or the loop would wait out the whole
  // deadline.
  if (op) {
    pa_operation_unref(op);
  } else {
    query.error = pa_strerror(pa_context_errno(context));
    query.done = true;
  }
}

void list_after_defaults(pa_context* context, const pa_server_info* info, void* user) {
  auto& query = *static_cast<Query*>(user);
  // The name is copied because libpulse's info is valid only during the callback. Without a
  // default name the sources are still listed, and default_pulse_source falls back to the first.
  if (info && info->default_source_name) query.default_source_name = info->default_source_name;
  run_operation(context, pa_context_get_source_info_list(context, on_source, user), query);
}

void on_state(pa_context* context, void* user) {
  auto& query = *static_cast<Query*>(user);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      // default_source takes precedence over `sources`, which then has no effect.
      pa_operation* op = query.default_source
                             ? pa_context_get_server_info(context, list_after_defaults, user)
                         : query.sources ? pa_context_get_source_info_list(context, on_source, user)
                                         : pa_context_get_sink_info_list(context, on_sink, user);
      run_operation(context, op, query);
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // A connection that ends after the answer is complete must not turn a good result into an
      // error.
      if (!query.done) query.error = pa_strerror(pa_context_errno(context));
      query.done = true;
      break;
    default:
      break;
  }
}

struct MainloopFree {
  void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextEnd {
  void operator()(pa_context* context) const {
    // Disconnecting changes the context's state, which would call on_state with a Query that may
    // already have been moved from.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};

Result<Query, std::string> run_query(Query query) {
  // The loop is declared before the context so that it is destroyed after it; the context uses the
  // loop's API until it is released.
  std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
  if (!loop) return err(std::string("cannot make a libpulse main loop"));
  std::unique_ptr<pa_context, ContextEnd> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), "talvero"));
  if (!context) return err(std::string("cannot make a libpulse context"));
  pa_context_set_state_callback(context.get(), on_state, &query);
  // With NOAUTOSPAWN, asking for devices does not start a sound server when none is running.
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return err(std::string(pa_strerror(pa_context_errno(context.get()))));
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  while (!query.done) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from reaching prepare, where it would mean waiting without
    // limit. At most 2,000,000 microseconds are left, which fits the int.
    if (left.count() <= 0) return err(std::string("the sound server did not answer"));
    if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 ||
        pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0) {
      return err(std::string("the libpulse main loop failed"));
    }
  }
  if (!query.error.empty()) return err(std::move(query.error));
  return query;
}

Result<std::vector<PulseDeviceInfo>, std::string> list_devices(bool sources) {
  Query query;
  query.sources = sources;
  auto answered = run_query(std::move(query));
  if (!answered) return err(std::move(answered.error()));
  return std::move(answered->found);
}

}  // namespace

Result<std::vector<PulseDeviceInfo>, std::string> list_pulse_sources() {
  return list_devices(true);
}

Result<std::vector<PulseDeviceInfo>, std::string> list_pulse_sinks() { return list_devices(false); }

// Having no source at all is a success with an empty optional; an error means the query itself
// failed.
Result<std::optional<PulseDeviceInfo>, std::string> default_pulse_source() {
  Query query;
  query.default_source = true;
  auto answered = run_query(std::move(query));
  if (!answered) return err(std::move(answered.error()));
  // A default that is a monitor is none of the sources found.
  std::optional<PulseDeviceInfo> chosen;
  for (const PulseDeviceInfo& source : answered->found) {
    if (source.name == answered->default_source_name) chosen = source;
  }
  // Reached without a match when the default is unknown or not among the sources; the first one
  // listed then stands in.
  if (!chosen && !answered->found.empty()) chosen = answered->found.front();
  return chosen;
}

}  // namespace talvero::platform
