#include "x11_key_delivery.h"

#include <X11/Xproto.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include <cstdint>
#include <cstring>

#include "x11_clients.h"

namespace talvero::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// The fixed part of an XInput 2 device event: its type at byte 8, the keycode at byte 16.
constexpr std::size_t kXiEvtypeOffset = 8;
constexpr std::size_t kXiDetailOffset = 16;
constexpr std::size_t kEventBytes = 32;

// What the record brought so far; filled by its callback.
struct Record {
  XID marker_client = 0;
  KeyCode keycode = 0;
  int xi_opcode = 0;  // 0 without XInput
  bool started = false;
  bool marked = false;  // our request after the input came: every press of it is in
  std::vector<XID> receivers;
};

// A KeyPress of the record's key, core or XInput 2, that the server made (not one that a client
// sent: those have the top bit of their type set).
bool is_press_of(const Record& record, const XRecordInterceptData& data) {
  if (data.data_len * 4 < kEventBytes) return false;
  const unsigned char* event = data.data;
  if (event[0] == KeyPress) return event[1] == record.keycode;
  if (event[0] != GenericEvent || record.xi_opcode == 0 || event[1] != record.xi_opcode) {
    return false;
  }
  std::uint16_t evtype = 0;
  std::uint32_t detail = 0;
  std::memcpy(&evtype, event + kXiEvtypeOffset, sizeof evtype);
  std::memcpy(&detail, event + kXiDetailOffset, sizeof detail);
  return evtype == XI_KeyPress && detail == record.keycode;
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
                                                      KeyCode keycode,
                                                      const std::function<void()>& send,
                                                      std::chrono::milliseconds limit) {
  // The callback may still run as long as `recording` is open (its end is not waited for): what
  // it fills outlives the call.
  thread_local Record record;
  record = Record{};
  record.marker_client = own_client(display);
  record.keycode = keycode;

  // Core presses with the marker request, and GenericEvent, which carries XInput 2's events.
  XRecordRange* ranges[2] = {XRecordAllocRange(), XRecordAllocRange()};
  XRecordContext context = 0;
  if (ranges[0] != nullptr && ranges[1] != nullptr) {
    ranges[0]->delivered_events = {KeyPress, KeyPress};
    ranges[0]->core_requests = {X_GetInputFocus, X_GetInputFocus};
    ranges[1]->delivered_events = {GenericEvent, GenericEvent};
    XRecordClientSpec clients = XRecordAllClients;
    context = XRecordCreateContext(display, 0, &clients, 1, ranges, 2);
  }
  for (XRecordRange* range : ranges) {
    if (range != nullptr) XFree(range);
  }
  if (context == 0) return std::nullopt;
  // Its round trip makes the context known before the other connection enables it.
  int first_event = 0, first_error = 0;
  if (XQueryExtension(display, "XInputExtension", &record.xi_opcode, &first_event, &first_error) ==
      0) {
    record.xi_opcode = 0;
  }

  bool delivered = false;
  const bool enabled = XRecordEnableContextAsync(recording, context, on_record,
                                                 reinterpret_cast<XPointer>(&record)) != 0;
  if (enabled) {
    XFlush(recording);
    if (read_until(recording, record.started, Clock::now() + limit)) {
      send();
      Window focus = None;
      int revert = 0;
      XGetInputFocus(display, &focus, &revert);  // the marker; the input went before it
      delivered = read_until(recording, record.marked, Clock::now() + limit);
    }
  }
  // The caller's next sync reports errors of these, if any.
  XRecordDisableContext(display, context);
  XRecordFreeContext(display, context);
  XFlush(display);
  if (!delivered) return std::nullopt;
  return record.receivers;
}

}  // namespace talvero::platform::x11
