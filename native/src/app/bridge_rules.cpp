#include "app/bridge_rules.hpp"

#include <vector>

namespace kelvane::shell {

std::optional<int> CrashBackoff::next_reload_delay_ms(std::int64_t now_ms) {
  if (given_up_) return std::nullopt;
  std::erase_if(crashes_, [&](std::int64_t at) { return now_ms - at >= kWindowMs; });
  crashes_.push_back(now_ms);
  const auto count = static_cast<int>(crashes_.size());
  if (count > kMaxReloads) {
    given_up_ = true;
    return std::nullopt;
  }
  return kFirstDelayMs << (count - 1);
}

std::optional<std::string> desktop_notice(DesktopSession session) {
  switch (session) {
    case DesktopSession::X11:
      return std::nullopt;
    case DesktopSession::Wayland:
      // Said by wayland_notice once the listener knows its source.
      return std::nullopt;
    case DesktopSession::NoDisplay:
      return "No X11 display was found: Kelvane Tracker cannot count your mouse and keyboard activity or "
             "take "
             "screenshots here. Your time is still tracked.";
  }
  return std::nullopt;
}

std::string wayland_notice(input::ActivitySource activity, bool screen_capture) {
  using input::ActivitySource;
  constexpr const char* kFullCounts =
      " For full counts, an administrator can add your account to the “input” group (for example "
      "“sudo usermod -aG input USERNAME”); sign out and in again afterwards.";
  std::string text;
  switch (activity) {
    case ActivitySource::InputDevices:
      text = "Kelvane Tracker counts your mouse and keyboard activity from this computer’s input devices.";
      break;
    case ActivitySource::IdleWayland:
    case ActivitySource::IdleGnome:
      text =
          "This is a Wayland session: your desktop tells Kelvane Tracker only whether you used the mouse or "
          "keyboard, not how much. Activity is recorded as seconds in which you did; clicks and key presses "
          "are not counted.";
      text += kFullCounts;
      break;
    case ActivitySource::X11:  // XWayland: it sees only the windows that run on it
    case ActivitySource::None:
      text = "This is a Wayland session: Kelvane Tracker cannot count your mouse and keyboard activity here.";
      text += kFullCounts;
      break;
  }
  if (!screen_capture) {
    text += " Screenshots cannot be taken on this desktop. Your time is still tracked.";
  }
  return text;
}

std::optional<std::string> gnome_apps_notice(input::GnomeExtension extension) {
  using input::GnomeExtension;
  constexpr const char* kCannot = "Kelvane Tracker cannot record which application is in front";
  switch (extension) {
    case GnomeExtension::NoShell:
    case GnomeExtension::On:
      return std::nullopt;
    case GnomeExtension::Off:
      return std::string(kCannot) + " until its GNOME Shell extension “Kelvane Tracker” is turned on: press “" +
             kEnableExtensionLabel + "” or turn it on in the Extensions app.";
    case GnomeExtension::Failed:
      return std::string(kCannot) +
             ": its GNOME Shell extension “Kelvane Tracker” stopped with an error. Turn it off and on again in "
             "the Extensions app, or sign out and in again.";
    case GnomeExtension::Missing:
      return std::string(kCannot) +
             " on GNOME without its GNOME Shell extension “Kelvane Tracker”, which is not installed for this "
             "version of GNOME Shell. Install Kelvane Tracker again, then sign out and in again.";
  }
  return std::nullopt;
}

}  // namespace kelvane::shell
