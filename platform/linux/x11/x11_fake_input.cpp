#include "x11_fake_input.h"

// Xlibint.h (the request macros) defines min and max; it stays in this file.
#include <X11/Xlibint.h>
#include <X11/extensions/xtestconst.h>
#include <X11/extensions/xtestproto.h>

namespace talvero::platform::x11 {

int xtest_opcode(Display* display) {
  int opcode = 0, first_event = 0, first_error = 0;
  if (XQueryExtension(display, XTestExtensionName, &opcode, &first_event, &first_error) == 0) {
    return 0;
  }
  return opcode;
}

// The request macros name the display `dpy`.
void fake_input(Display* dpy, int xtest_opcode, int type, unsigned detail) {
  LockDisplay(dpy);
  xXTestFakeInputReq* req = nullptr;
  GetReq(XTestFakeInput, req);
  req->reqType = static_cast<CARD8>(xtest_opcode);
  req->xtReqType = X_XTestFakeInput;
  req->type = static_cast<BYTE>(type);
  req->detail = static_cast<BYTE>(detail);
  req->pad0 = 0;
  req->time = CurrentTime;
  req->root = None;
  req->pad1 = req->pad2 = 0;
  req->rootX = req->rootY = 0;
  req->pad3 = 0;
  req->pad4 = 0;
  req->pad5 = 0;
  req->deviceid = 0;
  UnlockDisplay(dpy);
  SyncHandle();
}

}  // namespace talvero::platform::x11
