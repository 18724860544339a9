// Input into a headless GNOME Shell through Mutter's RemoteDesktop
// interface, for the tests (a session lives as long as the connection that
// made it, so one program makes all the calls):
//   gnome_remote_input pointer SECONDS   moves the pointer every 100 ms
//   gnome_remote_input click X Y [X Y]…  clicks at each point in turn
// Points are in the Shell's 1280x800 virtual monitor. Without absolute
// motion (which needs a screen cast of its own), the pointer is first pushed
// into the bottom-right corner, then moved from there: the top-left corner
// would open the Shell's overview.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr const char* kName = "org.gnome.Mutter.RemoteDesktop";
constexpr int kRight = 1279, kBottom = 799;
constexpr unsigned kLeftButton = 0x110;  // BTN_LEFT

GDBusConnection* g_bus = nullptr;
std::string g_session;

bool call(const char* path, const char* interface, const char* method, GVariant* args,
          GVariant** reply = nullptr) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(g_bus, kName, path, interface, method, args, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (answer == nullptr) {
    std::fprintf(stderr, "%s: %s\n", method, error->message);
    g_error_free(error);
    return false;
  }
  if (reply != nullptr)
    *reply = answer;
  else
    g_variant_unref(answer);
  return true;
}

bool session_call(const char* method, GVariant* args) {
  return call(g_session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", method, args);
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool move(double dx, double dy) {
  return session_call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

bool click_at(int x, int y) {
  for (int i = 0; i < 8; ++i) move(400, 400);
  pause(50);
  int cx = kRight, cy = kBottom;
  while (cx != x || cy != y) {
    const int dx = std::max(-20, std::min(20, x - cx)), dy = std::max(-20, std::min(20, y - cy));
    if (!move(dx, dy)) return false;
    cx += dx;
    cy += dy;
    pause(4);
  }
  pause(150);
  return session_call("NotifyPointerButton", g_variant_new("(ib)", kLeftButton, TRUE)) && (pause(60), true) &&
         session_call("NotifyPointerButton", g_variant_new("(ib)", kLeftButton, FALSE));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "pointer" && argc == 3) || (mode == "click" && argc >= 4 && argc % 2 == 0))) {
    std::fprintf(stderr, "usage: %s pointer SECONDS | click X Y [X Y]...\n", argv[0]);
    return 2;
  }
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (g_bus == nullptr) return 1;
  GVariant* reply = nullptr;
  if (!call("/org/gnome/Mutter/RemoteDesktop", kName, "CreateSession", nullptr, &reply)) return 1;
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  g_session = path;
  g_variant_unref(reply);
  if (!session_call("Start", nullptr)) return 1;
  bool ok = true;
  if (mode == "pointer") {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
    for (int step = 0; ok && std::chrono::steady_clock::now() < end; ++step) {
      ok = move(step % 2 == 0 ? 5 : -5, 1);
      pause(100);
    }
  } else {
    for (int i = 2; ok && i + 1 < argc; i += 2) {
      ok = click_at(std::atoi(argv[i]), std::atoi(argv[i + 1]));
      pause(300);
    }
  }
  session_call("Stop", nullptr);
  g_object_unref(g_bus);
  return ok ? 0 : 1;
}
