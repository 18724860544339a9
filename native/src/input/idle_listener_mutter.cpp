// GNOME's idle monitor on the session bus. Mutter offers no notification
// that fires on every input, but answers the time since the last one; asked
// once a second, that tells whether the second just ended had input.
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "input/idle_listener.hpp"

namespace kelvane::input {

namespace {

constexpr const char* kBusName = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kObjectPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr int kCallTimeoutMs = 1000;

// The idle time in milliseconds, or none when the monitor does not answer.
std::optional<std::uint64_t> ask_idle_time(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kBusName, "GetIdletime", nullptr,
                                                G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  guint64 idle_ms = 0;
  g_variant_get(reply, "(t)", &idle_ms);
  g_variant_unref(reply);
  return idle_ms;
}

}  // namespace

bool run_mutter_idle_listener(InputCounters& counters, std::atomic<ListenerState>& state) {
  // Without an address GLib would start a bus of its own (X11 autolaunch).
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  if (!ask_idle_time(bus)) {
    g_object_unref(bus);
    return false;
  }
  state.store(ListenerState::Listening);
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_ask = Clock::now();
  for (;;) {
    std::this_thread::sleep_until(last_ask + std::chrono::seconds(1));
    std::optional<std::uint64_t> idle_ms = ask_idle_time(bus);
    const Clock::time_point now = Clock::now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_ask).count();
    last_ask = now;
    // A monitor that stops answering (GNOME Shell restarting) is asked
    // again next second; nothing is counted meanwhile.
    if (idle_ms && input_since_last_ask(since, *idle_ms)) counters.count(InputKind::ActiveSecond);
  }
}

}  // namespace kelvane::input
