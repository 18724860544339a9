// Which screen a capture reads, chosen from what the session offers.
#include "shots/screen.hpp"

#include "lib/desktop_session.hpp"
#include "shots/screen_wayland.hpp"
#include "shots/screen_x11.hpp"
#include "shots/shot_spool.hpp"

namespace kelvane::shots {

// On Wayland only the compositor can show the native windows: the X display
// beside it (XWayland) would give an empty picture, so it is never read
// there, and a compositor that offers no copy answers the bare refusal, as
// the page expects of a desktop that does not allow capture. Every refusal
// carries the text the page shows its screen-recording hint for.
Result<std::unique_ptr<Screen>> open_screen() {
  if (desktop_session() == DesktopSession::Wayland) {
    auto screen = open_wayland_screen();
    if (!screen) return make_error(kCaptureNotAllowed);
    return screen;
  }
  auto screen = open_x11_screen();
  if (!screen) return make_error(std::string(kCaptureNotAllowed) + ": " + screen.error());
  return screen;
}

}  // namespace kelvane::shots
