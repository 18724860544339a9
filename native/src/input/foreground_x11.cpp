// The foreground process on X11: EWMH _NET_ACTIVE_WINDOW on the root window,
// then the window's owner, asked of the X server (X-Resource) first because
// the server knows the peer of every local connection, and of the window's
// _NET_WM_PID second, which the client sets itself and may omit.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include "input/foreground.hpp"
#include "lib/x11_errors.hpp"

namespace kelvane::input {

namespace {

// One 32-bit item of a window property, or none.
std::optional<unsigned long> read_property_item(Display* display, Window window, const char* name,
                                                Atom type) {
  Atom property = XInternAtom(display, name, True);
  if (property == None) return std::nullopt;
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &actual_format,
                                  &count, &bytes_after, &data);
  std::optional<unsigned long> item;
  if (status == Success && actual_type == type && actual_format == 32 && count >= 1 && data != nullptr) {
    // Xlib hands 32-bit items out as longs.
    item = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data != nullptr) XFree(data);
  return item;
}

std::optional<pid_t> pid_from_x_resource(Display* display, Window window) {
  int event_base = 0;
  int error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  int major = 0;
  int minor = 0;
  if (!XResQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 2))
    return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) return std::nullopt;
  std::optional<pid_t> pid;
  for (long i = 0; i < count && !pid; ++i) {
    if (XResGetClientIdType(&ids[i]) != XRES_CLIENT_ID_PID) continue;
    pid_t value = XResGetClientPid(&ids[i]);
    if (value > 0) pid = value;
  }
  XResClientIdsDestroy(count, ids);
  return pid;
}

std::optional<pid_t> pid_from_window_property(Display* display, Window window) {
  std::optional<unsigned long> pid = read_property_item(display, window, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || *pid == 0 || *pid > 0x7fffffffUL) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::optional<pid_t> query_foreground_process(Display* display, QuietXErrors& quiet) {
  std::optional<unsigned long> active =
      read_property_item(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || *active == None) return std::nullopt;
  Window window = *active;
  // The window must still exist: a property can name one that just closed.
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || quiet.seen()) return std::nullopt;
  std::optional<pid_t> pid = pid_from_x_resource(display, window);
  XSync(display, False);
  if (quiet.seen()) {
    pid.reset();
    quiet.clear();
  }
  if (!pid) {
    pid = pid_from_window_property(display, window);
    XSync(display, False);
    if (quiet.seen()) return std::nullopt;
  }
  return pid;
}

}  // namespace

std::optional<pid_t> foreground_process() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  QuietXErrors quiet(display);
  std::optional<pid_t> pid = query_foreground_process(display, quiet);
  // Closing flushes and waits for the server; keep its errors quiet too.
  XCloseDisplay(display);
  return pid;
}

}  // namespace kelvane::input
