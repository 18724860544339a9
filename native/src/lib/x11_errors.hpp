// X protocol errors on the private display connections of input and shots.
//
// Xlib has one error handler per process, and its default ends the process.
// Our connections ask about windows of other clients that may vanish at any
// moment, so an error there is an ordinary answer ("no such window"), never a
// reason to stop. Errors on connections that are not ours still go to the
// handler that was in place before. GDK installs its own handler later and
// ignores errors on connections it did not open, so callers never rely on
// seen() alone: they also check each request's own status.
#pragma once

#include <X11/Xlib.h>

namespace kelvane {

// Installs the process-wide handler once. Call it before other threads use
// Xlib where possible: the handler is process state that GDK also sets.
void install_x_error_handler();

// While alive, errors on `display` raised on this thread are recorded instead
// of handled. Each of our connections is used by one thread only, and Xlib
// runs the handler on the thread whose request failed.
class QuietXErrors {
 public:
  explicit QuietXErrors(Display* display);
  ~QuietXErrors();
  QuietXErrors(const QuietXErrors&) = delete;
  QuietXErrors& operator=(const QuietXErrors&) = delete;

  // Whether an error arrived since construction or the last clear(). Call
  // XSync first so that the server has answered every request sent.
  bool seen() const;
  void clear();
};

}  // namespace kelvane
