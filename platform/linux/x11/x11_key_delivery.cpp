#include "x11_key_delivery.h"

#include <X11/Xproto.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include <cstdint>

#include "x11_clients.h"
#include "x11_fake_input.h"

namespace talvero::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// What the record brought so far; filled by its callback.
struct Record {
  XID marker_client = 0;
  KeyCode keycode = 0;
  int xinput_opcode = 0;  // 0 when the server lacks XInput
  bool started = false;
  bool marked = false;  // our request after the tap came: every press of it is in
  std::vector<XID> receivers;
};

// A recorded client's data is in its own byte order.
std::uint32_t read_card(const unsigned char* bytes, int size, bool swapped) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i) {
    int at = swapped ? i : size - 1 - i;
    value = (value << 8) | bytes[at];
  }
  return value;
}

// A core KeyPress (not one sent by a client) or an XInput 2 key press of the record's key.
bool is_press_of(const Record& record, const XRecordInterceptData& data) {
  const unsigned char* event = data.data;
  const std::size_t bytes = static_cast<std::size_t>(data.data_len) * 4;
  if (bytes < 32) return false;
  if (event[0] == KeyPress) return event[1] == record.keycode;
  // xXIDeviceEvent: extension at 1, evtype at 8 (16 bits), detail at 16 (32 bits).
  if (event[0] != GenericEvent || record.xinput_opcode == 0 || event[1] != record.xinput_opcode) {
    return false;
  }
  const bool swapped = data.client_swapped != 0;
  return read_card(event + 8, 2, swapped) == XI_KeyPress &&
         read_card(event + 16, 4, swapped) == record.keycode;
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

int xinput_opcode(Display* display) {
  int opcode = 0, first_event = 0, first_error = 0;
  return XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error) != 0
             ? opcode
             : 0;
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
  record.xinput_opcode = xinput_opcode(display);

  XRecordRange* core = XRecordAllocRange();
  XRecordRange* generic = XRecordAllocRange();
  if (core == nullptr || generic == nullptr) {
    if (core != nullptr) XFree(core);
    if (generic != nullptr) XFree(generic);
    return std::nullopt;
  }
  core->delivered_events = {KeyPress, KeyPress};
  core->core_requests = {X_GetInputFocus, X_GetInputFocus};
  generic->delivered_events = {GenericEvent, GenericEvent};
  XRecordRange* ranges[] = {core, generic};
  XRecordClientSpec clients = XRecordAllClients;
  XRecordContext context = XRecordCreateContext(display, 0, &clients, 1, ranges, 2);
  XFree(core);
  XFree(generic);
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
