#include "lib/shell/bridge_rules.hpp"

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
      return "This is a Wayland session: Kelvane Tracker cannot count your mouse and keyboard activity or "
             "take "
             "screenshots here. Your time is still tracked. Sign in to an X11 (Xorg) session to record "
             "activity.";
    case DesktopSession::NoDisplay:
      return "No X11 display was found: Kelvane Tracker cannot count your mouse and keyboard activity or "
             "take "
             "screenshots here. Your time is still tracked.";
  }
  return std::nullopt;
}

}  // namespace kelvane::shell
