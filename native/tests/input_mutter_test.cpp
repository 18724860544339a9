// GNOME's idle monitor as a source of activity, against a stand-in for
// Mutter's org.gnome.Mutter.IdleMonitor on the private session bus of
// scripts/with-test-session. The stand-in answers GetIdletime from a last
// input time the test moves, as Mutter does from the member's input.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "input/counters.hpp"
#include "input/idle_listener.hpp"

using namespace kelvane::input;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.gnome.Mutter.IdleMonitor'>"
    "<method name='GetIdletime'><arg type='t' direction='out'/></method>"
    "</interface></node>";

std::atomic<Clock::rep> g_last_input{0};

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "GetIdletime") != 0) return;
  const auto idle = Clock::now() - Clock::time_point(Clock::duration(g_last_input.load()));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(t)", static_cast<guint64>(ms)));
}

// Serves the stand-in on its own connection and thread for the rest of the
// process; answers once the name is owned.
void start_idle_monitor_double() {
  std::atomic<bool> owned{false};
  std::thread([&owned] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/gnome/Mutter/IdleMonitor/Core", node->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.gnome.Mutter.IdleMonitor", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    owned.store(true);
    for (;;) g_main_context_iteration(context, TRUE);
  }).detach();
  while (!owned.load()) std::this_thread::sleep_for(10ms);
}

}  // namespace

TEST(MutterIdleMonitor, NotOfferedWithoutTheMonitor) {
  InputCounters counters;
  std::atomic<ListenerState> state{ListenerState::Starting};
  EXPECT_FALSE(run_mutter_idle_listener(counters, state));
  EXPECT_EQ(state.load(), ListenerState::Starting);
}

TEST(MutterIdleMonitor, AnyAdvancesOncePerSecondWithInputAndStopsWithIt) {
  g_last_input.store((Clock::now() - 1h).time_since_epoch().count());
  start_idle_monitor_double();
  static InputCounters counters;
  static std::atomic<ListenerState> state{ListenerState::Starting};
  std::thread([] { run_mutter_idle_listener(counters, state); }).detach();
  const auto deadline = Clock::now() + 5s;
  while (state.load() != ListenerState::Listening && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state.load(), ListenerState::Listening);

  std::this_thread::sleep_for(2s);
  EXPECT_EQ(counters.read().any, 0u) << "counted without input";

  // Input every 100 ms for four seconds.
  for (auto end = Clock::now() + 4s; Clock::now() < end;) {
    g_last_input.store(Clock::now().time_since_epoch().count());
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1500ms);
  const CounterValues active = counters.read();
  EXPECT_GE(active.any, 3u);
  EXPECT_LE(active.any, 5u);
  EXPECT_EQ(active.mouse, 0u);
  EXPECT_EQ(active.key, 0u);

  std::this_thread::sleep_for(2s);
  EXPECT_EQ(counters.read().any, active.any) << "kept counting after the input stopped";
}
