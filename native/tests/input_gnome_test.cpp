// The GNOME Shell extension's client against a stand-in Shell on the private
// session bus of scripts/with-test-session: the stand-in owns org.gnome.Shell
// and answers the extension's FocusedApp, at once or too late, as a Shell
// busy with something else would.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "input/gnome_extension.hpp"

using namespace kelvane::input;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='com.kelvane.tracker.Focus'>"
    "<method name='FocusedApp'><arg type='s' direction='out'/></method>"
    "</interface></node>";

std::atomic<int> g_delay_ms{0};
std::string g_answer;  // set before each question, read on the stand-in's thread

void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer) {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms.load()));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", g_answer.c_str()));
}

void start_shell_double() {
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
    g_dbus_connection_register_object(bus, "/com/kelvane/tracker/Focus", node->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.gnome.Shell", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    owned.store(true);
    for (;;) g_main_context_iteration(context, TRUE);
  }).detach();
  while (!owned.load()) std::this_thread::sleep_for(10ms);
}

}  // namespace

TEST(GnomeFocusedApp, NoShellNoApp) {
  EXPECT_EQ(gnome_focused_app_id(), std::nullopt);
  EXPECT_EQ(gnome_extension(), GnomeExtension::NoShell);
}

// The answer loses a desktop entry's ending; no window is no app; a Shell
// slower than the command's deadline is no app rather than a frozen window,
// and the next question is answered again.
TEST(GnomeFocusedApp, AnswersInTimeOrNotAtAll) {
  start_shell_double();
  struct Case {
    const char* answer;
    int delay_ms;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"org.gnome.TextEditor.desktop", 0, "org.gnome.TextEditor"},
      {"weston-terminal", 0, "weston-terminal"},
      {"", 0, std::nullopt},
      {"org.gnome.TextEditor.desktop", 1500, std::nullopt},
      {"foot.desktop", 0, "foot"},
  };
  for (const Case& c : cases) {
    g_answer = c.answer;
    g_delay_ms.store(c.delay_ms);
    EXPECT_EQ(gnome_focused_app_id(), c.expected) << c.answer << " after " << c.delay_ms << " ms";
    // Let a late reply arrive before the next question.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
  }
}
