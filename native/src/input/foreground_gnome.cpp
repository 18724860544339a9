// The tracker's GNOME Shell extension, asked over the session bus. All calls
// go to org.gnome.Shell, the name only the running Shell owns, so an answer
// cannot come from another program posing as the extension while the Shell
// runs; none of them starts a service.
#include <gio/gio.h>

#include <cstdlib>

#include "input/gnome_extension.hpp"

namespace kelvane::input {

namespace {

constexpr const char* kShellName = "org.gnome.Shell";
constexpr const char* kFocusPath = "/com/kelvane/tracker/Focus";
constexpr const char* kFocusInterface = "com.kelvane.tracker.Focus";
constexpr const char* kShellPath = "/org/gnome/Shell";
constexpr const char* kExtensionsInterface = "org.gnome.Shell.Extensions";
// active_app runs on the UI thread, sampled every 15 s: a Shell busy for
// longer than this answers no application rather than freeze the window.
constexpr int kFocusTimeoutMs = 250;
constexpr int kExtensionsTimeoutMs = 1000;

// The Shell's ExtensionState numbers.
constexpr int kEnabled = 1;
constexpr int kDisabled = 2;
constexpr int kError = 3;
constexpr int kOutOfDate = 4;
constexpr int kInitialized = 6;

// The session bus, or none without one: GLib would otherwise start a bus
// of its own (X11 autolaunch).
GDBusConnection* session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return nullptr;
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

GVariant* call_shell(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                     GVariant* args, const char* reply_type, int timeout_ms) {
  return g_dbus_connection_call_sync(bus, kShellName, path, interface, method, args,
                                     G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms,
                                     nullptr, nullptr);
}

// What the Shell says of one UUID; none in `state` when it does not know it,
// none at all when the Shell does not answer.
std::optional<GnomeExtensionInfo> ask_info(GDBusConnection* bus, const char* uuid) {
  GVariant* reply = call_shell(bus, kShellPath, kExtensionsInterface, "GetExtensionInfo",
                               g_variant_new("(s)", uuid), "(a{sv})", kExtensionsTimeoutMs);
  if (reply == nullptr) return std::nullopt;
  GnomeExtensionInfo info{uuid, std::nullopt};
  GVariant* dict = g_variant_get_child_value(reply, 0);
  double state = 0;
  if (g_variant_lookup(dict, "state", "d", &state)) info.state = static_cast<int>(state);
  g_variant_unref(dict);
  g_variant_unref(reply);
  return info;
}

std::optional<std::vector<GnomeExtensionInfo>> ask_builds(GDBusConnection* bus) {
  std::vector<GnomeExtensionInfo> builds;
  for (const char* uuid : kGnomeExtensionUuids) {
    std::optional<GnomeExtensionInfo> info = ask_info(bus, uuid);
    if (!info) return std::nullopt;
    builds.push_back(std::move(*info));
  }
  return builds;
}

}  // namespace

std::string_view without_desktop_suffix(std::string_view app_id) {
  constexpr std::string_view kSuffix = ".desktop";
  if (app_id.size() > kSuffix.size() && app_id.ends_with(kSuffix)) app_id.remove_suffix(kSuffix.size());
  return app_id;
}

std::optional<std::string> gnome_focused_app_id() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return std::nullopt;
  GVariant* reply =
      call_shell(bus, kFocusPath, kFocusInterface, "FocusedApp", nullptr, "(s)", kFocusTimeoutMs);
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  const char* id = nullptr;
  g_variant_get(reply, "(&s)", &id);
  std::optional<std::string> app_id;
  if (id[0] != '\0') app_id = std::string(without_desktop_suffix(id));
  g_variant_unref(reply);
  return app_id;
}

GnomeExtension gnome_extension_standing(const std::vector<GnomeExtensionInfo>& builds) {
  GnomeExtension standing = GnomeExtension::Missing;
  for (const GnomeExtensionInfo& build : builds) {
    if (!build.state || *build.state == kOutOfDate) continue;
    switch (*build.state) {
      case kEnabled:
        return GnomeExtension::On;
      case kError:
        standing = GnomeExtension::Failed;
        break;
      case kDisabled:
      case kInitialized:
        if (standing == GnomeExtension::Missing) standing = GnomeExtension::Off;
        break;
      default:  // on its way in or out (downloading, enabling, disabling)
        break;
    }
  }
  return standing;
}

GnomeExtension gnome_extension() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return GnomeExtension::NoShell;
  std::optional<std::vector<GnomeExtensionInfo>> builds = ask_builds(bus);
  g_object_unref(bus);
  return builds ? gnome_extension_standing(*builds) : GnomeExtension::NoShell;
}

bool enable_gnome_extension() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return false;
  bool enabled = false;
  if (std::optional<std::vector<GnomeExtensionInfo>> builds = ask_builds(bus)) {
    for (const GnomeExtensionInfo& build : *builds) {
      if (!build.state || (*build.state != kDisabled && *build.state != kInitialized)) continue;
      GVariant* reply = call_shell(bus, kShellPath, kExtensionsInterface, "EnableExtension",
                                   g_variant_new("(s)", build.uuid.c_str()), "(b)", kExtensionsTimeoutMs);
      if (reply == nullptr) continue;
      gboolean success = FALSE;
      g_variant_get(reply, "(b)", &success);
      g_variant_unref(reply);
      if (success) {
        enabled = true;
        break;
      }
    }
  }
  g_object_unref(bus);
  return enabled;
}

}  // namespace kelvane::input
