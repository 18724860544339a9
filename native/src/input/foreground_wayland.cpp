// The foreground application on Wayland: the compositor's list of toplevels
// (zwlr_foreign_toplevel_manager_v1, offered by wlroots compositors, else
// KDE Plasma's window management; GNOME Shell's through the tracker's own
// Shell extension), read on a connection of our own for each
// question, so that the answer never depends on whether our window runs on
// Wayland or XWayland.
#include "input/foreground_wayland.hpp"

#include <gio/gdesktopappinfo.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "input/foreground.hpp"
#include "input/gnome_extension.hpp"
#include "kelvane/build_config.hpp"
#include "protocols/plasma-window-management-client.h"
#include "protocols/wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace kelvane::input {

namespace {

struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string app_id;
  bool activated = false;
};

struct Toplevels {
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  std::vector<Toplevel*> list;
};

void on_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
  static_cast<Toplevel*>(data)->app_id = app_id != nullptr ? app_id : "";
}
void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
  auto* toplevel = static_cast<Toplevel*>(data);
  const auto* begin = static_cast<const std::uint32_t*>(states->data);
  const auto* end = begin + states->size / sizeof(std::uint32_t);
  toplevel->activated = std::find(begin, end, ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) != end;
}
void on_done(void*, zwlr_foreign_toplevel_handle_v1*) {}
void on_closed(void* data, zwlr_foreign_toplevel_handle_v1*) {
  static_cast<Toplevel*>(data)->activated = false;
}
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
const zwlr_foreign_toplevel_handle_v1_listener kHandleListener{on_title, on_app_id, on_output, on_output,
                                                               on_state, on_done,   on_closed, on_parent};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* toplevel = new Toplevel{handle, {}, false};
  static_cast<Toplevels*>(data)->list.push_back(toplevel);
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, toplevel);
}
void on_finished(void*, zwlr_foreign_toplevel_manager_v1*) {}
const zwlr_foreign_toplevel_manager_v1_listener kManagerListener{on_toplevel, on_finished};

// The window lists this session offers; the first of each kind counts.
struct Globals {
  WaylandGlobal wlr;
  WaylandGlobal plasma;
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  WaylandGlobal* slot = nullptr;
  if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) slot = &globals->wlr;
  if (std::strcmp(interface, org_kde_plasma_window_management_interface.name) == 0) slot = &globals->plasma;
  if (slot != nullptr && slot->name == 0) *slot = {name, version};
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

// Our own window's id: the application id on Wayland, the program's name
// (its X11 class) on XWayland.
bool is_own_app_id(const std::string& app_id) {
  if (same_text_ignoring_case(app_id, build::kAppId)) return true;
  const char* program = g_get_prgname();
  return program != nullptr && same_text_ignoring_case(app_id, program);
}

// A desktop file id names a file in the data folders' applications/; ids
// with a path separator or control characters are no file's.
bool is_plain_id(const std::string& app_id) {
  return !app_id.empty() && app_id.size() < 256 &&
         std::none_of(app_id.begin(), app_id.end(), [](char c) { return c == '/' || (c >= 0 && c < 0x20); });
}

}  // namespace

std::optional<std::string> wlr_active_app_id(wl_display* display, wl_registry* registry,
                                             WaylandGlobal global) {
  Toplevels toplevels;
  toplevels.manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
      wl_registry_bind(registry, global.name, &zwlr_foreign_toplevel_manager_v1_interface,
                       std::min<std::uint32_t>(global.version, 3)));
  zwlr_foreign_toplevel_manager_v1_add_listener(toplevels.manager, &kManagerListener, &toplevels);
  // One round trip brings every toplevel with its initial app id and state.
  std::optional<std::string> app_id;
  if (wl_display_roundtrip(display) >= 0) {
    for (const Toplevel* toplevel : toplevels.list) {
      if (toplevel->activated && !toplevel->app_id.empty()) app_id = toplevel->app_id;
    }
  }
  for (Toplevel* toplevel : toplevels.list) {
    zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
    delete toplevel;
  }
  zwlr_foreign_toplevel_manager_v1_stop(toplevels.manager);
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(toplevels.manager));
  return app_id;
}

std::optional<std::string> wayland_active_app_id() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return std::nullopt;
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  std::optional<std::string> app_id;
  if (wl_display_roundtrip(display) >= 0) {
    if (globals.wlr.name != 0) {
      app_id = wlr_active_app_id(display, registry, globals.wlr);
    } else if (globals.plasma.name != 0) {
      app_id = plasma_active_app_id(display, registry, globals.plasma);
    } else {
      // GNOME lists its windows to no client: its Shell extension tells.
      app_id = gnome_focused_app_id();
    }
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return app_id;
}

std::string app_id_application_name(const std::string& app_id) {
  if (is_own_app_id(app_id)) return std::string(build::kProductName);
  if (!is_plain_id(app_id)) return app_id;
  const std::string file_id = app_id + ".desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new(file_id.c_str());
  if (info == nullptr) return app_id;
  const char* name = g_app_info_get_name(G_APP_INFO(info));
  std::string result = name != nullptr && name[0] != '\0' ? name : app_id;
  g_object_unref(info);
  return result;
}

}  // namespace kelvane::input
