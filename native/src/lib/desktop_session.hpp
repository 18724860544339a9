// Which kind of desktop the tracker runs on. Input counting and screenshots
// read the X11 display; on a Wayland session (even with XWayland beside it)
// or without any X display they see nothing, and the tracker says so rather
// than record empty activity in silence.
#pragma once

namespace kelvane {

enum class DesktopSession { X11, Wayland, NoDisplay };

// From the environment: Wayland when WAYLAND_DISPLAY is set or
// XDG_SESSION_TYPE is "wayland"; else X11 when DISPLAY is set; else NoDisplay.
DesktopSession desktop_session();

}  // namespace kelvane
