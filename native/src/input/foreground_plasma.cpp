// The foreground application on KDE Plasma: KWin's window management
// (org_kde_plasma_window_management). Binding it announces every mapped
// window; asking for a window's object brings its state (app id, flags)
// after it. Of each window only its app id and whether it is the active one
// are kept, for the length of one question.
//
// KWin offers the interface only to programs whose installed desktop entry
// lists it under X-KDE-Wayland-Interfaces; elsewhere the global is missing and
// the answer is none.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "input/foreground_wayland.hpp"
#include "protocols/plasma-window-management-client.h"

namespace kelvane::input {

namespace {

// The newest version this build's protocol file describes (Debian 12's KWin,
// Plasma 5.27, is built from the same file); a newer compositor is spoken to
// at this one.
constexpr std::uint32_t kNewestVersion = 16;
// Windows named by uuid (window_with_uuid, get_window_by_uuid) from here on;
// before it by a number (window, get_window).
constexpr std::uint32_t kUuidVersion = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION;
// A compositor that keeps announcing new windows is read this many round
// trips at most; the question is answered from what was seen by then.
constexpr int kMostRoundTrips = 8;

struct Window {
  org_kde_plasma_window* handle = nullptr;
  std::string app_id;
  bool active = false;
  bool mapped = true;
};

struct Windows {
  org_kde_plasma_window_management* manager = nullptr;
  std::uint32_t version = 0;
  std::vector<std::unique_ptr<Window>> list;
};

template <typename... Args>
void ignore(void*, org_kde_plasma_window*, Args...) {}

void on_app_id(void* data, org_kde_plasma_window*, const char* app_id) {
  static_cast<Window*>(data)->app_id = app_id != nullptr ? app_id : "";
}
void on_state(void* data, org_kde_plasma_window*, std::uint32_t flags) {
  static_cast<Window*>(data)->active = (flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) != 0;
}
// A window that is gone is nobody's foreground, whatever its last flags said.
void on_unmapped(void* data, org_kde_plasma_window*) {
  auto* window = static_cast<Window*>(data);
  window->mapped = false;
  window->active = false;
}

const org_kde_plasma_window_listener kWindowListener{
    .title_changed = ignore<const char*>,
    .app_id_changed = on_app_id,
    .state_changed = on_state,
    .virtual_desktop_changed = ignore<std::int32_t>,
    .themed_icon_name_changed = ignore<const char*>,
    .unmapped = on_unmapped,
    .initial_state = ignore<>,
    .parent_window = ignore<org_kde_plasma_window*>,
    .geometry = ignore<std::int32_t, std::int32_t, std::uint32_t, std::uint32_t>,
    .icon_changed = ignore<>,
    .pid_changed = ignore<std::uint32_t>,
    .virtual_desktop_entered = ignore<const char*>,
    .virtual_desktop_left = ignore<const char*>,
    .application_menu = ignore<const char*, const char*>,
    .activity_entered = ignore<const char*>,
    .activity_left = ignore<const char*>,
    .resource_name_changed = ignore<const char*>,
};

void track(Windows* windows, org_kde_plasma_window* handle) {
  auto& window = windows->list.emplace_back(std::make_unique<Window>());
  window->handle = handle;
  org_kde_plasma_window_add_listener(handle, &kWindowListener, window.get());
}

// A compositor may announce a window both ways; each version listens to one.
void on_window(void* data, org_kde_plasma_window_management* manager, std::uint32_t id) {
  auto* windows = static_cast<Windows*>(data);
  if (windows->version >= kUuidVersion) return;
  track(windows, org_kde_plasma_window_management_get_window(manager, id));
}
void on_window_with_uuid(void* data, org_kde_plasma_window_management* manager, std::uint32_t,
                         const char* uuid) {
  auto* windows = static_cast<Windows*>(data);
  if (windows->version < kUuidVersion || uuid == nullptr) return;
  track(windows, org_kde_plasma_window_management_get_window_by_uuid(manager, uuid));
}
void on_show_desktop(void*, org_kde_plasma_window_management*, std::uint32_t) {}
void on_stacking_order(void*, org_kde_plasma_window_management*, wl_array*) {}
void on_stacking_order_uuids(void*, org_kde_plasma_window_management*, const char*) {}

const org_kde_plasma_window_management_listener kManagerListener{
    .show_desktop_changed = on_show_desktop,
    .window = on_window,
    .stacking_order_changed = on_stacking_order,
    .stacking_order_uuid_changed = on_stacking_order_uuids,
    .window_with_uuid = on_window_with_uuid,
};

void release(Windows& windows) {
  for (const auto& window : windows.list) {
    // The destroy request exists from version 4; before it the compositor
    // forgets the window with the connection.
    if (windows.version >= ORG_KDE_PLASMA_WINDOW_DESTROY_SINCE_VERSION) {
      org_kde_plasma_window_destroy(window->handle);
    } else {
      wl_proxy_destroy(reinterpret_cast<wl_proxy*>(window->handle));
    }
  }
  windows.list.clear();
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(windows.manager));
}

}  // namespace

std::optional<std::string> plasma_active_app_id(wl_display* display, wl_registry* registry,
                                                WaylandGlobal global) {
  Windows windows;
  windows.version = std::min(global.version, kNewestVersion);
  windows.manager = static_cast<org_kde_plasma_window_management*>(
      wl_registry_bind(registry, global.name, &org_kde_plasma_window_management_interface, windows.version));
  org_kde_plasma_window_management_add_listener(windows.manager, &kManagerListener, &windows);

  // The first round trip brings the announcements, the next the state of the
  // windows asked for in answer; windows announced meanwhile take another.
  bool failed = false;
  for (int trip = 0; trip < kMostRoundTrips; ++trip) {
    const std::size_t asked = windows.list.size();
    if (wl_display_roundtrip(display) < 0) {
      failed = true;
      break;
    }
    if (windows.list.size() == asked) break;
  }

  std::optional<std::string> app_id;
  if (!failed) {
    for (const auto& window : windows.list) {
      if (window->mapped && window->active && !window->app_id.empty()) app_id = window->app_id;
    }
  }
  release(windows);
  return app_id;
}

}  // namespace kelvane::input
