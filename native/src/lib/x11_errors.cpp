#include "lib/x11_errors.hpp"

#include <mutex>

namespace kelvane {

namespace {

using Handler = int (*)(Display*, XErrorEvent*);

Handler g_previous = nullptr;
thread_local Display* t_quiet_display = nullptr;
thread_local bool t_error_seen = false;

int handle_x_error(Display* display, XErrorEvent* event) {
  if (display != nullptr && display == t_quiet_display) {
    t_error_seen = true;
    return 0;
  }
  return g_previous != nullptr ? g_previous(display, event) : 0;
}

}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    Handler previous = XSetErrorHandler(handle_x_error);
    // Never chain to ourselves (a second copy of this code in the process).
    g_previous = previous == handle_x_error ? nullptr : previous;
  });
}

QuietXErrors::QuietXErrors(Display* display) {
  install_x_error_handler();
  t_quiet_display = display;
  t_error_seen = false;
}

QuietXErrors::~QuietXErrors() {
  t_quiet_display = nullptr;
  t_error_seen = false;
}

bool QuietXErrors::seen() const { return t_error_seen; }

void QuietXErrors::clear() { t_error_seen = false; }

}  // namespace kelvane
