#include "lib/desktop_session.hpp"

#include <cstdlib>
#include <string_view>

namespace kelvane {
namespace {

bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

DesktopSession desktop_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (set("WAYLAND_DISPLAY") || (type != nullptr && std::string_view(type) == "wayland")) {
    return DesktopSession::Wayland;
  }
  return set("DISPLAY") ? DesktopSession::X11 : DesktopSession::NoDisplay;
}

}  // namespace kelvane
