#include "x11_key_delivery.h"

#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include "x11_clients.h"
#include "x11_fake_input.h"

namespace talvero::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// What the record brought so far; filled by its callback.
struct Record {
  XID marker_client = 0;
  KeyCode keycode = 0;
  bool started = false;
  bool marked = false;  // our request after the tap came: every press of it is in
  std::vector<XID> receivers;
};

// A core KeyPress of the record's key (not one that a client sent).
bool is_press_of(const Record& record, const XRecordInterceptData& data) {
  return data.data_len * 4 >= 32 && data.data[0] == KeyPress && data.data[1] == record.keycode;
}

void on_record(XPointer closure, XRecordInterceptData* data) {
  auto* record = reinterpret_cast<Record*>(closure);
  switch (data->category) {
    case XRecordStartOfData:
      record->started = true;
      break;
    case XRecordFromServer:
      if (!record->marked && is_press_of(*record, *data))
        record->receivers.push_back(data->id_base);
      break;
    case XRecordFromClient:
      if (data->id_base == record->marker_client && data->data_len > 0 &&
          data->data[0] == X_GetInputFocus) {
        record->marked = true;
      }
      break;
    default:
      break;
  }
  XRecordFreeData(data);
}

// Reads the record's data until `reached` holds or the deadline passes.
bool read_until(Display* recording, const bool& reached, Clock::time_point deadline) {
  while (true) {
    XRecordProcessReplies(recording);
    if (reached) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{ConnectionNumber(recording), POLLIN, 0};
    poll(&ready, 1, static_cast<int>(left.count()) + 1);
  }
}

}  // namespace

std::optional<std::vector<XID>> clients_receiving_key(Display* display, Display* recording,
                                                      int xtest_opcode, KeyCode keycode,
                                                      std::chrono::milliseconds limit) {
  // The callback may still run as long as `recording` is open (its end is not waited for): what
  // it fills outlives the call.
  thread_local Record record;
  record = Record{};
  record.marker_client = own_client(display);
  record.keycode = keycode;

  XRecordRange* range = XRecordAllocRange();
  if (range == nullptr) return std::nullopt;
  range->delivered_events = {KeyPress, KeyPress};
  range->core_requests = {X_GetInputFocus, X_GetInputFocus};
  XRecordClientSpec clients = XRecordAllClients;
  XRecordContext context = XRecordCreateContext(display, 0, &clients, 1, &range, 1);
  XFree(range);
  if (context == 0) return std::nullopt;
  XSync(display, False);

  bool delivered = false;
  const bool enabled = XRecordEnableContextAsync(recording, context, on_record,
                                                 reinterpret_cast<XPointer>(&record)) != 0;
  if (enabled) {
    XFlush(recording);
    if (read_until(recording, record.started, Clock::now() + limit)) {
      fake_input(display, xtest_opcode, KeyPress, keycode);
      fake_input(display, xtest_opcode, KeyRelease, keycode);
      Window focus = None;
      int revert = 0;
      XGetInputFocus(display, &focus, &revert);  // the marker; the tap went before it
      delivered = read_until(recording, record.marked, Clock::now() + limit);
    }
  }
  XRecordDisableContext(display, context);
  XRecordFreeContext(display, context);
  XSync(display, False);
  if (!delivered) return std::nullopt;
  return record.receivers;
}

}  // namespace talvero::platform::x11
