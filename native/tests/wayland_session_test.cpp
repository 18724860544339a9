// The Wayland layers in a real compositor: a headless sway started by
// scripts/with-sway-session (two outputs, HEADLESS-1 640×480 at scale 1 in
// red, HEADLESS-2 800×600 at scale 2 in blue, to its right). Input is
// injected through the compositor's virtual keyboard (wtype) and pointer
// (wayland_test_client). Label "wayland".
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "input/counters.hpp"
#include "input/foreground.hpp"
#include "input/listener.hpp"
#include "shots/screen.hpp"
#include "shots/shot_spool.hpp"

extern char** environ;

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

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  wait_for(pid);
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

void start_and_wait_for_listener() {
  ASSERT_TRUE(input::start_listener());
  ASSERT_TRUE(eventually([] { return input::listener_state() != input::ListenerState::Starting; }));
  ASSERT_EQ(input::listener_state(), input::ListenerState::Listening);
}

input::CounterValues counters() { return input::process_counters().read(); }

// Idle notifications fire one second after the last input and the seconds
// become certain up to two seconds late: waiting three settles every count.
constexpr auto kSettle = 3s;

}  // namespace

TEST(WaylandActivity, AnyAdvancesWhileInputIsInjectedAndStopsWithIt) {
  start_and_wait_for_listener();
  // No input devices are readable here: the compositor's idle notifications
  // are the source, and they never claim mouse or key counts.
  ASSERT_EQ(input::activity_source(), input::ActivitySource::IdleWayland);
  std::this_thread::sleep_for(kSettle);
  const input::CounterValues quiet = counters();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(counters().any, quiet.any) << "counted without input";

  // About four seconds of typing, then four of pointer motion. KWin (run by
  // kwin_session.sh) offers no virtual keyboard: eight of pointer motion
  // through its fake input there.
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const bool kwin = desktop != nullptr && std::strcmp(desktop, "KDE") == 0;
  if (!kwin) {
    EXPECT_EQ(wait_for(spawn({"wtype", "-d", "150", "the quick brown fox jum"})), 0);
  }
  EXPECT_EQ(wait_for(spawn({WAYLAND_TEST_CLIENT, "pointer", kwin ? "8" : "4"})), 0);
  std::this_thread::sleep_for(kSettle);
  const input::CounterValues active = counters();
  // Eight seconds of input: at least six whole seconds are certain, and no
  // more seconds than passed in all.
  EXPECT_GE(active.any - quiet.any, 6u);
  EXPECT_LE(active.any - quiet.any, 13u);
  EXPECT_EQ(active.mouse, quiet.mouse);
  EXPECT_EQ(active.key, quiet.key);

  std::this_thread::sleep_for(3s);
  EXPECT_EQ(counters().any, active.any) << "kept counting after the input stopped";
}

// A member already moving the mouse when the tracker starts: the new
// notification never idles, so no resume ever marks the stretch.
TEST(WaylandActivity, InputAlreadyGoingOnWhenTheListenerStartsIsCounted) {
  const pid_t pointer = spawn({WAYLAND_TEST_CLIENT, "pointer", "7"});
  std::this_thread::sleep_for(1500ms);
  start_and_wait_for_listener();
  ASSERT_EQ(input::activity_source(), input::ActivitySource::IdleWayland);
  const input::CounterValues first = counters();
  EXPECT_EQ(wait_for(pointer), 0);
  std::this_thread::sleep_for(kSettle);
  // About five and a half seconds of motion after the start: three whole
  // seconds at least are certain.
  EXPECT_GE(counters().any - first.any, 3u);
  EXPECT_LE(counters().any - first.any, 7u);
}

TEST(WaylandScreen, CapturesEveryOutputAtItsPhysicalSize) {
  Result<std::unique_ptr<shots::Screen>> screen = shots::open_screen();
  ASSERT_TRUE(screen) << screen.error();
  Result<std::vector<shots::MonitorRect>> monitors = (*screen)->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  struct Expected {
    int x, width, height;
    std::uint8_t blue, green, red;
  };
  // The scale-2 output sits at logical x 640 and is 800 × 600 pixels.
  const Expected expected[] = {{0, 640, 480, 0, 0, 255}, {640, 800, 600, 255, 0, 0}};
  for (const Expected& e : expected) {
    auto it = std::find_if(monitors->begin(), monitors->end(), [&](const auto& m) { return m.x == e.x; });
    ASSERT_NE(it, monitors->end()) << "no output at x " << e.x;
    std::optional<shots::Bitmap> picture = (*screen)->capture(*it);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), e.width);
    EXPECT_EQ(picture->height(), e.height);
    for (auto [px, py] : {std::pair{1, 1}, {e.width / 2, e.height / 2}, {e.width - 2, e.height - 2}}) {
      const std::uint8_t* pixel = picture->row(py) + px * shots::kBytesPerPixel;
      EXPECT_EQ(pixel[0], e.blue) << px << "," << py;
      EXPECT_EQ(pixel[1], e.green);
      EXPECT_EQ(pixel[2], e.red);
      EXPECT_EQ(pixel[3], 255);
    }
  }
}

// The JPEG's size from its start-of-frame marker.
std::pair<int, int> jpeg_size(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t i = 2; i + 9 < bytes.size();) {
    if (bytes[i] != 0xFF) return {0, 0};
    const unsigned char marker = bytes[i + 1];
    const std::size_t length = (bytes[i + 2] << 8) | bytes[i + 3];
    if (marker == 0xC0 || marker == 0xC2) {
      return {(bytes[i + 7] << 8) | bytes[i + 8], (bytes[i + 5] << 8) | bytes[i + 6]};
    }
    i += 2 + length;
  }
  return {0, 0};
}

TEST(WaylandScreen, CaptureScreenshotComposesBothOutputs) {
  const fs::path data = fs::temp_directory_path() / ("kelvane-wl-shot-" + std::to_string(getpid()));
  Result<std::string> thumb =
      shots::capture_screenshot(data, "b10c-1", "2026-01-05T10:00:00Z", shots::open_screen);
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->rfind("data:image/jpeg;base64,", 0), 0u);
  // Side by side, each at its own resolution: 640 + 800 wide, 600 high.
  EXPECT_EQ(jpeg_size(data / "shots" / "b10c-1" / "image.jpg"), (std::pair{1440, 600}));
  fs::remove_all(data);
}

TEST(WaylandForeground, NamesTheActivatedToplevel) {
  // A desktop entry for one app id; none for the other.
  const fs::path data = fs::temp_directory_path() / ("kelvane-wl-apps-" + std::to_string(getpid()));
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / "org.example.Notes.desktop")
      << "[Desktop Entry]\nType=Application\nName=Example Notes\nExec=true\n";
  setenv("XDG_DATA_DIRS", data.c_str(), 1);

  struct Case {
    const char* app_id;
    const char* expected;
  };
  const Case cases[] = {
      {"org.example.Notes", "Example Notes"},
      {"org.example.Bare", "org.example.Bare"},
      {"com.kelvane.tracker", "Kelvane Tracker"},  // our own window
  };
  for (const Case& c : cases) {
    pid_t window = spawn({WAYLAND_TEST_CLIENT, "window", c.app_id});
    std::optional<std::string> seen;
    EXPECT_TRUE(eventually([&] { return (seen = input::active_app()) == std::string(c.expected); }))
        << c.app_id << " gave " << seen.value_or("null");
    stop(window);
  }
  fs::remove_all(data);
}

namespace {

// sway's IPC socket in the session's runtime folder.
std::string sway_socket() {
  for (const auto& entry : fs::directory_iterator(std::getenv("XDG_RUNTIME_DIR"))) {
    if (entry.path().filename().string().starts_with("sway-ipc.")) return entry.path().string();
  }
  return {};
}

int swaymsg(const std::string& command) { return wait_for(spawn({"swaymsg", "-q", "-s", sway_socket(), command})); }

// grim's copy of one output (upright, at the output's own scale), as B, G,
// R, X rows like a capture.
std::optional<shots::Bitmap> grim_output(const std::string& name) {
  const fs::path file = fs::temp_directory_path() / ("kelvane-wl-grim-" + std::to_string(getpid()) + ".png");
  if (wait_for(spawn({"grim", "-o", name, file.string()})) != 0) return std::nullopt;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  fs::remove(file);
  if (png == nullptr) return std::nullopt;
  const int channels = gdk_pixbuf_get_n_channels(png);
  shots::Bitmap bitmap(gdk_pixbuf_get_width(png), gdk_pixbuf_get_height(png));
  for (int y = 0; y < bitmap.height(); ++y) {
    const guchar* in = gdk_pixbuf_get_pixels(png) + static_cast<std::size_t>(y) * gdk_pixbuf_get_rowstride(png);
    std::uint8_t* out = bitmap.row(y);
    for (int x = 0; x < bitmap.width(); ++x, in += channels, out += shots::kBytesPerPixel) {
      out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 255;
    }
  }
  g_object_unref(png);
  return bitmap;
}

// How many pixels' colours differ.
int differing_pixels(const shots::Bitmap& a, const shots::Bitmap& b) {
  int differ = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (std::memcmp(a.row(y) + x * shots::kBytesPerPixel, b.row(y) + x * shots::kBytesPerPixel, 3) != 0) ++differ;
    }
  }
  return differ;
}

}  // namespace

// A rotated or flipped output lands upright at its size as the member sees
// it. A window with sway's title bar on the output makes every turn and
// mirror show; grim's copy of the output is the reference picture.
TEST(WaylandScreen, RotatedOutputsLandUpright) {
  ASSERT_FALSE(sway_socket().empty());
  ASSERT_EQ(swaymsg("focus output HEADLESS-2"), 0);
  const pid_t window = spawn({WAYLAND_TEST_CLIENT, "window", "org.example.Turned"});
  struct Case {
    const char* transform;
    int width, height;  // physical pixels of the 800 × 600 output, upright
  };
  const Case cases[] = {{"90", 600, 800},         {"180", 800, 600},         {"270", 600, 800},
                        {"flipped", 800, 600},    {"flipped-90", 600, 800},  {"flipped-180", 800, 600},
                        {"flipped-270", 600, 800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transform);
    ASSERT_EQ(swaymsg(std::string("output HEADLESS-2 transform ") + c.transform), 0);
    std::optional<shots::Bitmap> picture, reference;
    // The output's new size and the window's new frame take a moment.
    EXPECT_TRUE(eventually([&] {
      Result<std::unique_ptr<shots::Screen>> screen = shots::open_screen();
      if (!screen) return false;
      Result<std::vector<shots::MonitorRect>> monitors = (*screen)->monitors();
      auto it = std::find_if(monitors->begin(), monitors->end(), [](const auto& m) { return m.x == 640; });
      if (it == monitors->end() || it->width != c.width || it->height != c.height) return false;
      picture = (*screen)->capture(*it);
      reference = grim_output("HEADLESS-2");
      return picture && reference && picture->width() == reference->width() &&
             picture->height() == reference->height() && differing_pixels(*picture, *reference) == 0;
    })) << (picture ? std::to_string(picture->width()) + "x" + std::to_string(picture->height()) : "no picture")
        << ", " << (picture && reference && picture->width() == reference->width() ? differing_pixels(*picture, *reference) : -1)
        << " pixels differ";
  }
  stop(window);
  EXPECT_EQ(swaymsg("output HEADLESS-2 transform normal"), 0);
}
