// The desktop portal on a real KWin with KDE's own portal backend
// (xdg-desktop-portal-kde), run by kwin_session.sh inside
// scripts/with-kwin-session: one virtual 1280×800 output, PipeWire and
// WirePlumber, the portals started by the session bus. Label "kwin".
// KDE's ScreenCast portal is not tried here: on KWin's virtual output its
// Start fails ("Invalid screen", response 2), and its chooser needs Plasma's
// task manager and PipeWire QML modules.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shots/bitmap.hpp"
#include "shots/screen.hpp"
#include "shots/screen_portal.hpp"

using namespace kelvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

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

bool on_kwin() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return std::getenv("WAYLAND_DISPLAY") != nullptr && desktop != nullptr && std::strcmp(desktop, "KDE") == 0;
}

#define REQUIRE_KWIN()                                                    \
  if (!on_kwin()) GTEST_SKIP() << "not inside scripts/with-kwin-session"; \
  if (!fs::exists("/usr/share/xdg-desktop-portal/portals/kde.portal") || !shots::portal_screen_offered()) \
  GTEST_SKIP() << "KDE's desktop portal is not installed"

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

// The one picture of `screen`: the whole virtual output.
std::optional<shots::Bitmap> whole_output(shots::Screen& screen) {
  auto monitors = screen.monitors();
  EXPECT_TRUE(monitors);
  if (!monitors || monitors->size() != 1) {
    ADD_FAILURE() << "expected one monitor";
    return std::nullopt;
  }
  EXPECT_EQ((*monitors)[0].width, 1280);
  EXPECT_EQ((*monitors)[0].height, 800);
  return screen.capture((*monitors)[0]);
}

// Files the portal left in the member's Pictures folder.
int pictures_left() {
  const fs::path pictures = fs::path(std::getenv("HOME")) / "Pictures";
  std::error_code ec;
  int count = 0;
  for (auto it = fs::directory_iterator(pictures, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
  return count;
}

constexpr int kWindowPixels = 200 * 150;

}  // namespace

// KDE's Screenshot portal answers without a dialog: the output's picture
// with the window in it, and the file it wrote for us is gone afterwards.
TEST(KwinScreen, ScreenshotPortalGivesTheOutputWithTheWindow) {
  REQUIRE_KWIN();
  const pid_t window = spawn({WAYLAND_TEST_CLIENT, "window", "org.example.Green", "00c000"});
  std::this_thread::sleep_for(1s);
  auto screen = shots::open_portal_screenshot();
  ASSERT_TRUE(screen) << screen.error();
  std::optional<shots::Bitmap> picture = whole_output(**screen);
  ASSERT_TRUE(picture);
  EXPECT_GE(pixels_near(*picture, 0, 0xc0, 0), kWindowPixels * 3 / 4) << "the green window is in the picture";
  EXPECT_EQ(pictures_left(), 0) << "the portal's file was removed";
  stop(window);
}
