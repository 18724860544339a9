#include "input/x11_listener.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>

#include "lib/x11_errors.hpp"

namespace kelvane::input {

namespace {

bool mask_has(const unsigned char* mask, int mask_len, int bit) {
  return mask != nullptr && bit / 8 < mask_len && XIMaskIsSet(mask, bit);
}

InputKind button_kind(int button) {
  switch (button) {
    case 1:
    case 2:
    case 3:
    case 8:
    case 9:
      return InputKind::ButtonDown;
    case 4:
    case 5:
    case 6:
    case 7:
      return InputKind::Wheel;
    default:
      return InputKind::Ignored;
  }
}

// Opens the connection and selects raw presses and motion on every root
// window. Answers the display, or nullptr (with nothing left open) when the
// server has no usable XInput2.
Display* open_raw_event_source(int* xi_opcode) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  QuietXErrors quiet(display);
  int event_base = 0;
  int error_base = 0;
  // Declaring 2.2 matters: a client that declares 2.0 gets no raw events
  // while another client holds a grab (menus, drags, games).
  int major = 2;
  int minor = 2;
  bool ok = XQueryExtension(display, "XInputExtension", xi_opcode, &event_base, &error_base) &&
            XIQueryVersion(display, &major, &minor) == Success && major >= 2;
  if (ok) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawMotion);
    // Master devices only: every physical event is delivered once through
    // its master; XIAllDevices would also deliver it from the slave.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    // Raw events go to the root window of the screen the pointer is on.
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
      XISelectEvents(display, RootWindow(display, screen), &mask, 1);
    }
    XSync(display, False);
    ok = !quiet.seen();
  }
  if (!ok) {
    XCloseDisplay(display);
    return nullptr;
  }
  return display;
}

}  // namespace

InputKind raw_event_kind(int evtype, int detail, const unsigned char* valuator_mask, int mask_len) noexcept {
  switch (evtype) {
    case XI_RawKeyPress:
      return InputKind::KeyDown;
    case XI_RawKeyRelease:
      return InputKind::KeyUp;
    case XI_RawButtonPress:
      return button_kind(detail);
    case XI_RawButtonRelease:
      return button_kind(detail) == InputKind::Ignored ? InputKind::Ignored : InputKind::ButtonUp;
    case XI_RawMotion:
      return mask_has(valuator_mask, mask_len, 0) || mask_has(valuator_mask, mask_len, 1)
                 ? InputKind::PointerMove
                 : InputKind::Ignored;
    default:
      return InputKind::Ignored;
  }
}

void prepare_x11_listener() { install_x_error_handler(); }

void run_x11_listener(InputCounters& counters, std::atomic<ListenerState>& state) {
  int xi_opcode = 0;
  Display* display = open_raw_event_source(&xi_opcode);
  if (display == nullptr) {
    state.store(ListenerState::Stopped);
    return;
  }
  // Keep errors on this connection quiet for the life of the thread; the
  // loop sends no requests, so none are expected.
  QuietXErrors quiet(display);
  state.store(ListenerState::Listening);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode) continue;
    if (!XGetEventData(display, cookie)) continue;
    const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
    counters.count(raw_event_kind(raw->evtype, raw->detail, raw->valuators.mask, raw->valuators.mask_len));
    XFreeEventData(display, cookie);
  }
}

}  // namespace kelvane::input
