// The GNOME paths against a real GNOME Shell: a headless Shell started by
// scripts/with-gnome-session with the tracker's extension (both builds) from
// the build tree and the desktop entries of KELVANE_TEST_APPLICATIONS.
// Input is injected through Mutter's RemoteDesktop interface, windows are
// wayland_test_client toplevels. Label "gnome".
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/counters.hpp"
#include "input/foreground.hpp"
#include "input/gnome_extension.hpp"
#include "input/listener.hpp"
#include "shots/screen.hpp"
#include "shots/screen_portal.hpp"

extern char** environ;

using namespace kelvane;
using kelvane::Result;
using namespace std::chrono_literals;

namespace {

bool in_gnome_shell() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr && desktop != nullptr &&
         std::string(desktop) == "GNOME";
}

#define REQUIRE_GNOME_SHELL() \
  if (!in_gnome_shell()) GTEST_SKIP() << "not inside scripts/with-gnome-session"

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0) << args[0];
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

GDBusConnection* private_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

// One call; the reply, or a test failure naming the D-Bus error.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
               const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << method << ": " << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  return reply;
}

// A Mutter RemoteDesktop session: every call of a session must come over
// the connection that made it.
class RemoteInput {
 public:
  RemoteInput() : bus_(private_bus()) {
    GVariant* reply = call(bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                           "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr);
    if (reply == nullptr) return;
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    session_ = path;
    g_variant_unref(reply);
    session_call("Start", nullptr);
  }
  ~RemoteInput() {
    if (!session_.empty()) session_call("Stop", nullptr);
    g_object_unref(bus_);
  }
  void move_pointer(double dx, double dy) {
    session_call("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
  }

 private:
  void session_call(const char* method, GVariant* args) {
    GVariant* reply = call(bus_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(),
                           "org.gnome.Mutter.RemoteDesktop.Session", method, args);
    if (reply != nullptr) g_variant_unref(reply);
  }
  GDBusConnection* bus_;
  std::string session_;
};

input::CounterValues counters() { return input::process_counters().read(); }

}  // namespace

// The Shell offers no idle protocol: the listener settles on Mutter's idle
// monitor, which input injected through RemoteDesktop resets, so `any`
// advances while the pointer moves and stays still without input.
TEST(GnomeActivity, AnyFollowsInputInjectedThroughRemoteDesktop) {
  REQUIRE_GNOME_SHELL();
  ASSERT_TRUE(input::start_listener());
  ASSERT_TRUE(eventually([] { return input::listener_state() != input::ListenerState::Starting; }));
  ASSERT_EQ(input::activity_source(), input::ActivitySource::IdleGnome);
  RemoteInput remote;
  std::this_thread::sleep_for(3s);  // any input of the set-up is over
  const std::uint64_t quiet_start = counters().any;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(counters().any, quiet_start) << "counted seconds without input";
  const std::uint64_t before = counters().any;
  for (int step = 0; step < 40; ++step) {
    remote.move_pointer(step % 2 == 0 ? 5 : -5, 1);
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1500ms);
  const input::CounterValues after = counters();
  EXPECT_GE(after.any, before + 3) << "4 s of pointer motion";
  EXPECT_LE(after.any, before + 6);
  EXPECT_EQ(after.mouse, 0u);
  EXPECT_EQ(after.key, 0u);
}

// The extension tells the focused window and each change of it; active_app
// names it through the desktop entry (or the bare app id without one), our
// own window as the product, and nothing once the extension is off, until
// the member turns it on again.
TEST(GnomeForeground, FollowsFocusThroughTheExtension) {
  REQUIRE_GNOME_SHELL();
  ASSERT_EQ(input::gnome_extension(), input::GnomeExtension::On);

  static std::mutex mutex;
  static std::vector<std::string> announced;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.gnome.Shell", "com.kelvane.tracker.Focus", "FocusChanged", "/com/kelvane/tracker/Focus",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args, gpointer) {
        const char* id = nullptr;
        g_variant_get(args, "(&s)", &id);
        std::lock_guard lock(mutex);
        announced.emplace_back(id);
      },
      nullptr, nullptr);
  auto was_announced = [](const std::string& id) {
    g_main_context_iteration(nullptr, FALSE);
    std::lock_guard lock(mutex);
    return std::find(announced.begin(), announced.end(), id) != announced.end();
  };
  auto names = [](const char* expected) {
    return eventually([&] { return input::active_app() == std::optional<std::string>(expected); });
  };

  const pid_t named = spawn({WAYLAND_TEST_CLIENT, "window", "kelvane-test-named"});
  EXPECT_TRUE(names("Kelvane Test Named")) << input::active_app().value_or("(none)");
  EXPECT_TRUE(eventually([&] { return was_announced("kelvane-test-named.desktop"); }));
  const pid_t unlisted = spawn({WAYLAND_TEST_CLIENT, "window", "org.example.Unlisted"});
  EXPECT_TRUE(names("org.example.Unlisted")) << input::active_app().value_or("(none)");
  EXPECT_TRUE(eventually([&] { return was_announced("org.example.Unlisted"); }));
  const pid_t ours = spawn({WAYLAND_TEST_CLIENT, "window", "com.kelvane.tracker"});
  EXPECT_TRUE(names("Kelvane Tracker")) << input::active_app().value_or("(none)");
  stop(ours);
  stop(unlisted);
  EXPECT_TRUE(names("Kelvane Test Named")) << "focus went back to the first window";

  // Off: no name, and the Shell says it can be turned on.
  for (const char* uuid : input::kGnomeExtensionUuids) {
    if (GVariant* reply = call(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                               "DisableExtension", g_variant_new("(s)", uuid))) {
      g_variant_unref(reply);
    }
  }
  EXPECT_TRUE(eventually([] { return input::gnome_extension() == input::GnomeExtension::Off; }));
  EXPECT_EQ(input::active_app(), std::nullopt);
  EXPECT_TRUE(input::enable_gnome_extension());
  EXPECT_TRUE(eventually([] { return input::gnome_extension() == input::GnomeExtension::On; }));
  EXPECT_TRUE(names("Kelvane Test Named")) << input::active_app().value_or("(none)");
  stop(named);

  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
}

namespace {

// Sets the member's answer to "Allow Applications to Take Screenshots?" in
// the permission store, as the dialog would have stored it.
void answer_screenshot_question(const char* answer) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const char* answers[] = {answer, nullptr};
  GVariant* reply =
      call(bus, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
           "org.freedesktop.impl.portal.PermissionStore", "SetPermission",
           g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", answers));
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
}

// Pixels of the picture (B, G, R, X in memory) within a few steps of the
// colour r, g, b in every channel.
int pixels_near(const shots::Bitmap& picture, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  int count = 0;
  const std::uint8_t* px = picture.data();
  for (std::size_t i = 0; i + 3 < picture.size_bytes(); i += 4) {
    if (std::abs(px[i + 2] - r) < 8 && std::abs(px[i + 1] - g) < 8 && std::abs(px[i] - b) < 8) ++count;
  }
  return count;
}

}  // namespace

// The Screenshot portal with the member's yes gives the virtual monitor's
// picture with the window in it; with their no it fails at once with the
// refusal, without waiting for an answer that will not come.
TEST(GnomeScreen, ScreenshotPortalAnswersTheStoredPermission) {
  REQUIRE_GNOME_SHELL();
  const pid_t window = spawn({WAYLAND_TEST_CLIENT, "window", "org.example.Green", "00c000"});
  std::this_thread::sleep_for(1s);
  answer_screenshot_question("yes");
  auto screen = shots::open_portal_screenshot();
  ASSERT_TRUE(screen) << screen.error();
  auto monitors = (*screen)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].width, 1280);
  EXPECT_EQ((*monitors)[0].height, 800);
  std::optional<shots::Bitmap> picture = (*screen)->capture((*monitors)[0]);
  ASSERT_TRUE(picture);
  // The window is 200×150; the Shell rounds its corners and may overlap its
  // edges with a shadow.
  EXPECT_GE(pixels_near(*picture, 0, 0xc0, 0), 200 * 150 * 3 / 4) << "the green window is in the picture";

  answer_screenshot_question("no");
  const auto start = std::chrono::steady_clock::now();
  auto refused = shots::open_portal_screenshot();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a stored no answers at once";
  stop(window);
}

namespace {

// open_portal_screen on a thread of its own, so that a portal that waits
// for an answer that never comes fails the test instead of holding it.
struct PendingCapture {
  std::mutex mutex;
  std::optional<Result<std::unique_ptr<shots::Screen>>> result;
};

std::shared_ptr<PendingCapture> capture_in_background(const std::filesystem::path& data_dir) {
  auto pending = std::make_shared<PendingCapture>();
  std::thread([pending, data_dir] {
    auto screen = shots::open_portal_screen(data_dir);
    std::lock_guard lock(pending->mutex);
    pending->result.emplace(std::move(screen));
  }).detach();
  return pending;
}

bool finished(const std::shared_ptr<PendingCapture>& pending) {
  std::lock_guard lock(pending->mutex);
  return pending->result.has_value();
}

}  // namespace

// The ScreenCast portal asks once (GNOME's "Screen Share" chooser: the
// monitor, then Share, with "Remember this selection" ticked); the token
// it hands back makes every later capture go through without a question.
TEST(GnomeScreen, ScreenCastAsksOnceThenRestoresWithItsToken) {
  REQUIRE_GNOME_SHELL();
  const std::filesystem::path data_dir = std::filesystem::path(std::getenv("HOME")) / "screencast-data";
  std::filesystem::create_directories(data_dir);
  const pid_t window = spawn({WAYLAND_TEST_CLIENT, "window", "org.example.Blue", "0000e0"});
  std::this_thread::sleep_for(1s);

  auto first = capture_in_background(data_dir);
  std::this_thread::sleep_for(3s);
  ASSERT_FALSE(finished(first)) << "the first capture did not ask";
  // The chooser on the 1280×800 monitor: its one monitor row, then Share.
  const pid_t clicks = spawn({REMOTE_INPUT, "click", "640", "441", "852", "288"});
  int status = 0;
  waitpid(clicks, &status, 0);
  ASSERT_TRUE(eventually([&] { return finished(first); }, 20s)) << "no answer after Share";
  {
    std::lock_guard lock(first->mutex);
    ASSERT_TRUE(*first->result) << first->result->error();
    auto monitors = (**first->result)->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    std::optional<shots::Bitmap> picture = (**first->result)->capture((*monitors)[0]);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 1280);
    EXPECT_EQ(picture->height(), 800);
    EXPECT_GE(pixels_near(*picture, 0, 0, 0xe0), 200 * 150 * 3 / 4) << "the blue window is in the picture";
  }
  EXPECT_TRUE(std::filesystem::exists(shots::screencast_token_file(data_dir)));

  auto again = capture_in_background(data_dir);
  ASSERT_TRUE(eventually([&] { return finished(again); }, 20s)) << "the second capture asked again";
  std::lock_guard lock(again->mutex);
  ASSERT_TRUE(*again->result) << again->result->error();
  stop(window);
}
