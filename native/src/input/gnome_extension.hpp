// GNOME Shell keeps the focused window to itself; the tracker's own Shell
// extension (desktop/gnome-shell) tells it, read-only, on the session bus. It
// comes in two builds with their own UUIDs, one for Shell 43–44 and one for
// 45 and later; the Shell loads only the build made for it.
//
// Everything here asks the Shell at its bus name org.gnome.Shell with a short
// deadline; a Shell that does not answer in time answers nothing. Nothing
// here enables the extension on its own: only enable_gnome_extension does,
// when the member asked for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::input {

inline constexpr const char* kGnomeExtensionUuids[] = {"kelvane-tracker@kelvane.com",
                                                       "kelvane-tracker-classic@kelvane.com"};

// The application id of the focused window as the extension tells it, with
// a desktop entry's ".desktop" ending removed ("org.gnome.TextEditor");
// none when no window has focus, or the extension is missing, off or slow.
std::optional<std::string> gnome_focused_app_id();

enum class GnomeExtension {
  NoShell,  // no GNOME Shell answers on the session bus
  Missing,  // the Shell has no build of the extension that it can load
  Off,      // installed and loadable, not enabled: enable_gnome_extension may turn it on
  Failed,   // enabled, but the Shell reports an error from it
  On,       // running
};

// What the Shell says of one of the extension's UUIDs: its ExtensionState
// number, or none when the Shell does not know the UUID.
struct GnomeExtensionInfo {
  std::string uuid;
  std::optional<int> state;
};

// The extension's standing from what the Shell says of each build: the
// build the Shell can load decides; a build for another Shell version counts
// as missing.
GnomeExtension gnome_extension_standing(const std::vector<GnomeExtensionInfo>& builds);

// Asks the Shell about both builds; NoShell when it does not answer.
GnomeExtension gnome_extension();

// Asks the Shell to enable the build it can load (org.gnome.Shell.Extensions
// EnableExtension); true when the Shell says it did.
bool enable_gnome_extension();

// "foo.desktop" → "foo"; any other id unchanged.
std::string_view without_desktop_suffix(std::string_view app_id);

}  // namespace kelvane::input
