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

}  // namespace kelvane::shell
