// The shell's rules that need no window, gathered for the shell's files:
// calls from the page (call.hpp), where the page may go (navigation.hpp) and
// the command line (options.hpp); and here, when a crashed page is loaded
// again and what the window says about a desktop it cannot observe. Kept
// apart from GTK and WebKit so the tests can hold them to the letter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/gnome_extension.hpp"
#include "input/listener.hpp"
#include "lib/desktop_session.hpp"
#include "app/call.hpp"
#include "app/navigation.hpp"
#include "app/options.hpp"

namespace kelvane::shell {

// When to reload the page after its web process crashed. The first reloads
// wait 1 s, 2 s, 4 s; a crash beyond kMaxReloads within kWindowMs of each
// other means the page cannot run here, and the window shows
// kPageFailedMessage instead of loading it forever. Crashes older than the
// window are forgotten, so a rare crash is always reloaded.
class CrashBackoff {
 public:
  static constexpr int kMaxReloads = 3;
  static constexpr std::int64_t kWindowMs = 5 * 60 * 1000;
  static constexpr int kFirstDelayMs = 1000;

  // Records a crash at `now_ms` (a monotonic clock); answers how long to wait
  // before reloading, or nullopt to give up (and from then on always).
  std::optional<int> next_reload_delay_ms(std::int64_t now_ms);

 private:
  std::vector<std::int64_t> crashes_;
  bool given_up_ = false;
};

inline constexpr const char* kPageFailedMessage =
    "The tracker’s window stopped working several times in a row and was not started again. Quit and "
    "start Kelvane Tracker again; if this keeps happening, reinstall it.";

// What the window tells the member about a desktop where it cannot count
// input or take screenshots; nullopt on an X11 desktop, and on Wayland, where
// wayland_notice says it.
std::optional<std::string> desktop_notice(DesktopSession session);

// On a Wayland desktop: which activity source the listener settled on and
// whether the compositor lets the tracker copy the screen. The notice says
// in plain words what is measured, never more, and how an administrator
// gives full counts where they are missing.
std::string wayland_notice(input::ActivitySource activity, bool screen_capture);

// On GNOME Shell: what the window adds about the applications in front,
// which only the tracker's Shell extension can tell; nothing where it runs
// or where this is not GNOME Shell. Where it is installed but off, the
// notice offers kEnableExtensionLabel, which asks the Shell to turn it on.
std::optional<std::string> gnome_apps_notice(input::GnomeExtension extension);

inline constexpr const char* kEnableExtensionLabel = "Turn on";
inline constexpr const char* kExtensionEnabledMessage =
    "The Kelvane Tracker extension is on: the application in front is recorded from now on.";
inline constexpr const char* kExtensionNotEnabledMessage =
    "GNOME Shell did not turn the extension on. Turn on “Kelvane Tracker” in the Extensions app.";

}  // namespace kelvane::shell
