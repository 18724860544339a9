// Screenshots through the desktop portal, against a stand-in for
// org.freedesktop.portal.Desktop on the private session bus of
// scripts/with-test-session. The stand-in records every call, answers each
// request with a Response signal as the portal does, hands out a new restore
// token at every ScreenCast start, and answers Screenshot with a fresh copy
// of a known PNG.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shots/screen.hpp"
#include "shots/screen_portal.hpp"
#include "shots/screencast.hpp"
#include "shots/shot_spool.hpp"

using namespace kelvane;
using namespace kelvane::shots;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIntrospection =
    "<node>"
    "<interface name='org.freedesktop.portal.Screenshot'>"
    " <method name='Screenshot'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "  <arg type='o' direction='out'/></method>"
    "</interface>"
    "<interface name='org.freedesktop.portal.ScreenCast'>"
    " <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    " <method name='SelectSources'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "  <arg type='o' direction='out'/></method>"
    " <method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "  <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    " <method name='OpenPipeWireRemote'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "  <arg type='h' direction='out'/></method>"
    "</interface>"
    "<interface name='org.freedesktop.DBus.Properties'>"
    " <method name='Get'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "  <arg type='v' direction='out'/></method>"
    "</interface>"
    "</node>";
constexpr const char* kSessionIntrospection =
    "<node><interface name='org.freedesktop.portal.Session'><method name='Close'/></interface></node>";

// What the stand-in offers and answers, and what it saw; guarded by `mutex`.
struct Portal {
  std::mutex mutex;
  bool screencast = true;
  bool screenshot = true;
  guint32 screenshot_answer = 0;
  guint32 start_answer = 0;
  fs::path png;  // copied for every Screenshot answer
  fs::path last_screenshot;
  std::vector<std::string> calls;
  std::vector<std::string> restore_tokens_seen;  // "" when none was sent
  guint32 persist_mode = 0, types = 0;
  bool multiple = false, interactive = true;
  int tokens_given = 0;
  int sessions_closed = 0;
} g_portal;

GDBusConnection* g_bus = nullptr;
GDBusNodeInfo* g_session_node = nullptr;

std::string request_path(const char* sender, GVariant* options) {
  std::string name = sender + 1;  // without ':'
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  const char* token = "none";
  g_variant_lookup(options, "handle_token", "&s", &token);
  return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
}

// Replies with the request's path, then answers on it.
void answer(GDBusMethodInvocation* invocation, const std::string& path, guint32 code, GVariantBuilder* results) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
  g_dbus_connection_emit_signal(g_bus, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(ua{sv})", code, results), nullptr);
}

void on_session_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer) {
  std::lock_guard lock(g_portal.mutex);
  ++g_portal.sessions_closed;
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_call(GDBusConnection*, const char* sender, const char*, const char* interface, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  std::lock_guard lock(g_portal.mutex);
  g_portal.calls.push_back(method);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (g_strcmp0(method, "Get") == 0) {
    const char* asked = nullptr;
    g_variant_get(parameters, "(&s&s)", &asked, nullptr);
    const bool offered = (g_strcmp0(asked, "org.freedesktop.portal.ScreenCast") == 0 && g_portal.screencast) ||
                         (g_strcmp0(asked, "org.freedesktop.portal.Screenshot") == 0 && g_portal.screenshot);
    if (!offered) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownInterface", "no");
    } else {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_uint32(4)));
    }
    return;
  }
  if (g_strcmp0(method, "Screenshot") == 0) {
    GVariant* options = g_variant_get_child_value(parameters, 1);
    g_variant_lookup(options, "interactive", "b", &g_portal.interactive);
    // Like a real portal, only a granted screenshot leaves a file, here
    // beside the test's picture, in the folder the test removes.
    if (g_portal.screenshot_answer == 0) {
      g_portal.last_screenshot =
          g_portal.png.parent_path() / ("portal-shot-" + std::to_string(g_portal.calls.size()) + ".png");
      fs::copy_file(g_portal.png, g_portal.last_screenshot, fs::copy_options::overwrite_existing);
      gchar* uri = g_filename_to_uri(g_portal.last_screenshot.c_str(), nullptr, nullptr);
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
      g_free(uri);
    }
    answer(invocation, request_path(sender, options), g_portal.screenshot_answer, &results);
    g_variant_unref(options);
  } else if (g_strcmp0(method, "CreateSession") == 0) {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    const char* session_token = "none";
    g_variant_lookup(options, "session_handle_token", "&s", &session_token);
    std::string name = sender + 1;
    for (char& c : name) {
      if (c == '.') c = '_';
    }
    const std::string session = "/org/freedesktop/portal/desktop/session/" + name + "/" + session_token;
    static const GDBusInterfaceVTable vtable{on_session_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(g_bus, session.c_str(), g_session_node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    answer(invocation, request_path(sender, options), 0, &results);
    g_variant_unref(options);
  } else if (g_strcmp0(method, "SelectSources") == 0) {
    GVariant* options = g_variant_get_child_value(parameters, 1);
    const char* restore = "";
    g_variant_lookup(options, "restore_token", "&s", &restore);
    g_portal.restore_tokens_seen.push_back(restore);
    g_variant_lookup(options, "persist_mode", "u", &g_portal.persist_mode);
    g_variant_lookup(options, "types", "u", &g_portal.types);
    g_variant_lookup(options, "multiple", "b", &g_portal.multiple);
    answer(invocation, request_path(sender, options), 0, &results);
    g_variant_unref(options);
  } else if (g_strcmp0(method, "Start") == 0) {
    GVariant* options = g_variant_get_child_value(parameters, 2);
    if (g_portal.start_answer == 0) {
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "position", g_variant_new("(ii)", 1920, 0));
      g_variant_builder_add(&properties, "{sv}", "size", g_variant_new("(ii)", 1280, 1024));
      g_variant_builder_add(&streams, "(ua{sv})", 42u, &properties);
      g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
      const std::string token = "restore-" + std::to_string(++g_portal.tokens_given);
      g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    }
    answer(invocation, request_path(sender, options), g_portal.start_answer, &results);
    g_variant_unref(options);
  } else if (g_strcmp0(method, "OpenPipeWireRemote") == 0) {
    g_variant_builder_clear(&results);
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[0], 1);
    close(pair[1]);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
    return;
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
  (void)interface;
}

// Serves the stand-in on its own connection and thread for the rest of the
// process; answers once the name is owned.
void start_portal_double() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::atomic<bool> owned{false};
    std::thread([&owned] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      g_bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      g_session_node = g_dbus_node_info_new_for_xml(kSessionIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
      for (int i = 0; node->interfaces[i] != nullptr; ++i) {
        g_dbus_connection_register_object(g_bus, "/org/freedesktop/portal/desktop", node->interfaces[i], &vtable,
                                          nullptr, nullptr, nullptr);
      }
      GVariant* reply = g_dbus_connection_call_sync(
          g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
          nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      owned.store(true);
      for (;;) g_main_context_iteration(context, TRUE);
    }).detach();
    while (!owned.load()) std::this_thread::sleep_for(10ms);
  });
}

// A 64 × 48 PNG: red on the left half, blue on the right.
fs::path make_png(const fs::path& dir) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 48);
  guchar* pixels = gdk_pixbuf_get_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      guchar* p = pixels + y * stride + x * 3;
      p[0] = x < 32 ? 255 : 0;
      p[1] = 0;
      p[2] = x < 32 ? 0 : 255;
    }
  }
  const fs::path file = dir / "known.png";
  EXPECT_TRUE(gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(picture);
  return file;
}

class PortalScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("kelvane-portal-" + std::to_string(getpid()));
    fs::create_directories(data_);
    start_portal_double();
    std::lock_guard lock(g_portal.mutex);
    g_portal.png = make_png(data_);
    g_portal.calls.clear();
    g_portal.restore_tokens_seen.clear();
  }
  void TearDown() override { fs::remove_all(data_); }

  void offer(bool screencast, bool screenshot) {
    std::lock_guard lock(g_portal.mutex);
    g_portal.screencast = screencast;
    g_portal.screenshot = screenshot;
  }

  fs::path data_;
};

}  // namespace

TEST_F(PortalScreen, ScreenshotAnswerBecomesTheShot) {
  offer(false, true);
  Result<std::string> thumb = capture_screenshot(data_, "b10c-2", "2026-01-05T10:00:00Z",
                                                 [this] { return open_portal_screen(data_); });
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_TRUE(fs::exists(data_ / "shots" / "b10c-2" / "image.jpg"));
  EXPECT_TRUE(fs::exists(data_ / "shots" / "b10c-2" / "thumb.jpg"));
  std::lock_guard lock(g_portal.mutex);
  EXPECT_FALSE(g_portal.interactive) << "the member is not asked to pick an area";
  EXPECT_FALSE(fs::exists(g_portal.last_screenshot)) << "the portal's file is left in the member's folder";
}

TEST_F(PortalScreen, ScreenshotPicturesAreUprightColours) {
  offer(false, true);
  Result<std::unique_ptr<Screen>> screen = open_portal_screen(data_);
  ASSERT_TRUE(screen) << screen.error();
  Result<std::vector<MonitorRect>> monitors = (*screen)->monitors();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].width, 64);
  EXPECT_EQ((*monitors)[0].height, 48);
  std::optional<Bitmap> picture = (*screen)->capture((*monitors)[0]);
  ASSERT_TRUE(picture);
  const std::uint8_t* left = picture->row(10) + 5 * kBytesPerPixel;
  const std::uint8_t* right = picture->row(10) + 60 * kBytesPerPixel;
  EXPECT_EQ((std::vector<int>{left[0], left[1], left[2], left[3]}), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ((std::vector<int>{right[0], right[1], right[2], right[3]}), (std::vector<int>{255, 0, 0, 255}));
}

TEST_F(PortalScreen, RefusalsAndMissingPortalAreTheCaptureRefusal) {
  // The whole chain of a Wayland session whose compositor has no screen copy.
  setenv("WAYLAND_DISPLAY", "kelvane-no-such-display", 1);
  setenv("XDG_DATA_HOME", data_.c_str(), 1);
  struct Case {
    const char* what;
    bool screenshot;
    guint32 answer;
  };
  const Case cases[] = {{"cancelled by the member", true, 1}, {"refused", true, 2}, {"no portal", false, 0}};
  for (const Case& c : cases) {
    offer(false, c.screenshot);
    {
      std::lock_guard lock(g_portal.mutex);
      g_portal.screenshot_answer = c.answer;
    }
    Result<std::string> thumb =
        capture_screenshot(data_, "b10c-3", "2026-01-05T10:00:00Z", [] { return open_screen(); });
    ASSERT_FALSE(thumb) << c.what;
    EXPECT_EQ(thumb.error(), kCaptureNotAllowed) << c.what;
    EXPECT_FALSE(fs::exists(data_ / "shots" / "b10c-3")) << c.what;
  }
  {
    std::lock_guard lock(g_portal.mutex);
    g_portal.screenshot_answer = 0;
    g_portal.calls.clear();
  }
  offer(false, true);
  EXPECT_TRUE(screen_capture_offered());
  offer(false, false);
  EXPECT_FALSE(screen_capture_offered());
  // Asking whether capture is offered asks the member nothing.
  std::lock_guard lock(g_portal.mutex);
  for (const std::string& call : g_portal.calls) EXPECT_EQ(call, "Get");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_DATA_HOME");
}

TEST_F(PortalScreen, ScreenCastKeepsItsRestoreTokenPrivateAndHandsItBack) {
  offer(true, true);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const fs::path token_file = screencast_token_file(data_);
  for (int round = 1; round <= 2; ++round) {
    Result<ScreenCast> cast = start_screencast(bus, token_file, 5s);
    ASSERT_TRUE(cast) << cast.error();
    ASSERT_EQ(cast->streams.size(), 1u);
    EXPECT_EQ(cast->streams[0].node, 42u);
    EXPECT_EQ(cast->streams[0].x, 1920);
    EXPECT_EQ(cast->streams[0].width, 1280);
    EXPECT_GE(cast->pipewire_fd, 0);
    stop_screencast(bus, *cast);
    std::ifstream in(token_file);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "restore-" + std::to_string(round));
    struct stat info {};
    ASSERT_EQ(stat(token_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  std::lock_guard lock(g_portal.mutex);
  // Asked once: the second session brings the first one's token.
  EXPECT_EQ(g_portal.restore_tokens_seen, (std::vector<std::string>{"", "restore-1"}));
  EXPECT_EQ(g_portal.persist_mode, 2u);
  EXPECT_EQ(g_portal.types, 1u);  // monitors
  EXPECT_TRUE(g_portal.multiple);
  EXPECT_EQ(g_portal.sessions_closed, 2);
  g_object_unref(bus);
}

TEST_F(PortalScreen, RefusedScreenCastClosesItsSessionAndKeepsTheToken) {
  offer(true, true);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const fs::path token_file = screencast_token_file(data_);
  std::ofstream(token_file) << "restore-kept\n";
  {
    std::lock_guard lock(g_portal.mutex);
    g_portal.start_answer = 1;
    g_portal.sessions_closed = 0;
  }
  Result<ScreenCast> cast = start_screencast(bus, token_file, 5s);
  EXPECT_FALSE(cast);
  std::ifstream in(token_file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "restore-kept");
  std::lock_guard lock(g_portal.mutex);
  EXPECT_EQ(g_portal.restore_tokens_seen, (std::vector<std::string>{"restore-kept"}));
  EXPECT_EQ(g_portal.sessions_closed, 1);
  g_portal.start_answer = 0;
  g_object_unref(bus);
}

TEST_F(PortalScreen, CastWithoutFramesFallsToScreenshotButARefusalStands) {
  offer(true, true);
  // The stand-in's PipeWire remote is a socket nobody serves: no frame.
  Result<std::unique_ptr<Screen>> screen = open_portal_screen(data_);
  ASSERT_TRUE(screen) << screen.error();
  EXPECT_EQ((*screen)->monitors()->at(0).width, 64);
  {
    std::lock_guard lock(g_portal.mutex);
    EXPECT_NE(std::find(g_portal.calls.begin(), g_portal.calls.end(), "Screenshot"), g_portal.calls.end());
    g_portal.calls.clear();
    g_portal.start_answer = 1;
  }
  EXPECT_FALSE(open_portal_screen(data_));
  std::lock_guard lock(g_portal.mutex);
  EXPECT_EQ(std::find(g_portal.calls.begin(), g_portal.calls.end(), "Screenshot"), g_portal.calls.end())
      << "asked for a screenshot after the member refused";
  g_portal.start_answer = 0;
}
