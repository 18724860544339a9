// Screenshots through the real desktop portal: xdg-desktop-portal with its
// wlroots backend, PipeWire and WirePlumber, started by
// scripts/with-portal-session beside the headless sway of
// scripts/with-sway-session (HEADLESS-1 640×480 red, HEADLESS-2 800×600 at
// scale 2 blue). The backend's output chooser stands for the member: a script
// that picks HEADLESS-2 and notes each time it is asked in
// KELVANE_PORTAL_CHOOSER_LOG. Label "wayland".
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shots/screen.hpp"
#include "shots/screen_portal.hpp"
#include "shots/shot_spool.hpp"

extern char** environ;

using namespace kelvane;
using namespace kelvane::shots;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// sway's IPC socket in the session's runtime folder.
std::string sway_socket() {
  for (const auto& entry : fs::directory_iterator(std::getenv("XDG_RUNTIME_DIR"))) {
    if (entry.path().filename().string().starts_with("sway-ipc.")) return entry.path().string();
  }
  return {};
}

int swaymsg(const std::string& command) {
  const std::string socket = sway_socket();
  std::vector<const char*> argv{"swaymsg", "-q", "-s", socket.c_str(), command.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The wlroots backend copies each frame "with damage": on a desktop where
// nothing changes, every cast after its first waits for a change that never
// comes. A real desktop changes (a clock, the pointer); on this one a virtual
// pointer twitches in HEADLESS-2's top right corner, away from the pixels the
// tests look at, while it lives.
class ChangingDesktop {
 public:
  ChangingDesktop() {
    const char* argv[] = {WAYLAND_TEST_CLIENT, "pointer", "60", nullptr};
    if (posix_spawn(&pointer_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pointer_ = -1;
    painter_ = std::thread([this] {
      for (int step = 0; !stop_.load(); ++step) {
        swaymsg(step % 2 == 0 ? "seat seat0 cursor set 1030 10" : "seat seat0 cursor set 1032 12");
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~ChangingDesktop() {
    stop_.store(true);
    painter_.join();
    if (pointer_ > 0) {
      kill(pointer_, SIGTERM);
      waitpid(pointer_, nullptr, 0);
    }
  }

 private:
  pid_t pointer_ = -1;
  std::atomic<bool> stop_{false};
  std::thread painter_;
};

// Why the portal stack cannot be used here, or "" when it can.
std::string portal_missing() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0')
    return "no session bus (scripts/with-portal-session did not start)";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return "the session bus cannot be reached";
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "version"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return "the desktop portal offers no ScreenCast";
  g_variant_unref(reply);
  return "";
}

int times_asked() {
  const char* log = std::getenv("KELVANE_PORTAL_CHOOSER_LOG");
  if (log == nullptr) return -1;
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

struct Colour {
  int blue, green, red;
  bool operator==(const Colour&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Colour& c) {
  return out << "(b " << c.blue << ", g " << c.green << ", r " << c.red << ")";
}

Colour colour_at(const Bitmap& picture, int x, int y) {
  const std::uint8_t* pixel = picture.row(y) + x * kBytesPerPixel;
  EXPECT_EQ(pixel[3], 255) << "not opaque at " << x << "," << y;
  return {pixel[0], pixel[1], pixel[2]};
}

// The colour in the middle of a JPEG, roughly (the encoder may move a
// channel by a step or two).
Colour jpeg_centre_colour(const fs::path& file) {
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (picture == nullptr) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_read_pixels(picture) +
                    gdk_pixbuf_get_height(picture) / 2 * gdk_pixbuf_get_rowstride(picture) +
                    gdk_pixbuf_get_width(picture) / 2 * gdk_pixbuf_get_n_channels(picture);
  const auto step = [](int v) { return v < 16 ? 0 : v > 239 ? 255 : v; };
  Colour colour{step(p[2]), step(p[1]), step(p[0])};
  g_object_unref(picture);
  return colour;
}

constexpr Colour kBlue{255, 0, 0};

class RealPortal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = portal_missing(); !missing.empty()) {
      GTEST_SKIP() << "portal stack absent: " << missing;
    }
    data_ = fs::temp_directory_path() / ("kelvane-real-portal-" + std::to_string(getpid()));
    fs::create_directories(data_);
  }
  void TearDown() override {
    if (!data_.empty()) fs::remove_all(data_);
  }
  fs::path data_;
};

}  // namespace

TEST_F(RealPortal, CastFramesAreTheChosenOutputsPixels) {
  const int asked_before = times_asked();
  ChangingDesktop changing;
  Result<std::unique_ptr<Screen>> screen = open_portal_screen(data_);
  ASSERT_TRUE(screen) << screen.error();
  Result<std::vector<MonitorRect>> monitors = (*screen)->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u) << "the wlroots backend shares one output";
  std::optional<Bitmap> picture = (*screen)->capture(monitors->front());
  ASSERT_TRUE(picture);
  // HEADLESS-2 in physical pixels, not its logical 400 × 300.
  EXPECT_EQ(picture->width(), 800);
  EXPECT_EQ(picture->height(), 600);
  for (auto [x, y] : {std::pair{0, 0}, {400, 300}, {799, 599}}) {
    EXPECT_EQ(colour_at(*picture, x, y), kBlue) << x << "," << y;
  }
  // Nothing kept yet: the member chooses.
  EXPECT_EQ(times_asked() - asked_before, 1);
}

TEST_F(RealPortal, SecondCaptureKeepsThePermissionWithoutAsking) {
  const fs::path token_file = screencast_token_file(data_);
  const int asked_before = times_asked();
  ChangingDesktop changing;
  for (int round = 1; round <= 2; ++round) {
    const std::string block = "b10c-" + std::to_string(round);
    Result<std::string> thumb = capture_screenshot(data_, block, "2026-01-05T10:00:00Z",
                                                   [this] { return open_portal_screen(data_); });
    ASSERT_TRUE(thumb) << "round " << round << ": " << thumb.error();
    const fs::path image = data_ / "shots" / block / "image.jpg";
    EXPECT_EQ(jpeg_centre_colour(image), kBlue) << "round " << round;

    std::ifstream in(token_file);
    std::string token;
    std::getline(in, token);
    EXPECT_FALSE(token.empty()) << "round " << round << ": no restore token kept";
    struct stat info {};
    ASSERT_EQ(stat(token_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(times_asked() - asked_before, 1) << "the member was asked again";
}
