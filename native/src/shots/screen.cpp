// Which screen a capture reads, chosen from what the session offers.
#include "shots/screen.hpp"

#include "lib/app_paths.hpp"
#include "lib/desktop_session.hpp"
#include "shots/screen_portal.hpp"
#include "shots/screen_wayland.hpp"
#include "shots/screen_x11.hpp"
#include "shots/shot_spool.hpp"

namespace kelvane::shots {

// On Wayland only the compositor can show the native windows: the X display
// beside it (XWayland) would give an empty picture, so it is never read
// there. A compositor without a screen copy of its own leaves the desktop
// portal, which asks the member; where neither is offered the answer is the
// bare refusal, as the page expects of a desktop that does not allow
// capture. Every refusal carries the text the page shows its
// screen-recording hint for.
Result<std::unique_ptr<Screen>> open_screen() {
  if (desktop_session() == DesktopSession::Wayland) {
    if (auto screen = open_wayland_screen()) return screen;
    if (auto screen = open_portal_screen(app_data_dir())) return screen;
    return make_error(kCaptureNotAllowed);
  }
  auto screen = open_x11_screen();
  if (!screen) return make_error(std::string(kCaptureNotAllowed) + ": " + screen.error());
  return screen;
}

bool screen_capture_offered() {
  if (desktop_session() == DesktopSession::Wayland) {
    return static_cast<bool>(open_wayland_screen()) || portal_screen_offered();
  }
  return static_cast<bool>(open_x11_screen());
}

}  // namespace kelvane::shots
