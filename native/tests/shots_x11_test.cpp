// Screen capture on a real X server: a private Xvfb with two RandR monitors
// side by side, each covered by a window of its own colour, plus one monitor
// entirely off the screen. Checks the monitors, the clipped rectangles, both
// ways of reading pixels, and the layout of the stored composite.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shots/screen_x11.hpp"
#include "shots/shot_spool.hpp"
#include "shots_test_support.hpp"

// Last: Xlib defines Status and Screen, names our headers use too.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::shots;
using namespace shots_test;

namespace {

constexpr Rgb kLeftColour{200, 30, 40};
constexpr Rgb kRightColour{30, 60, 210};
constexpr Rgb kElsewhere{40, 180, 60};
constexpr Rgb kGrey{20, 20, 20};

bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int n = 140; n < 400 && display_name_.empty(); ++n) {
      if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
          !fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        display_name_ = ":" + std::to_string(n);
      }
    }
    ASSERT_FALSE(display_name_.empty()) << "no free X display";
    // Only this test's clients may connect: a cookie of its own, in a file
    // that also keeps the session's entries so other displays still work.
    char folder[] = "/tmp/kelvane-x11-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    auth_dir_ = folder;
    const std::string auth = auth_dir_ + "/Xauthority";
    ASSERT_TRUE(run({"sh", "-c", "umask 077 && : >\"$0\" && xauth -q -f \"$0\" add \"$1\" MIT-MAGIC-COOKIE-1 \"$(mcookie)\"",
                     auth, display_name_}));
    if (const char* session = getenv("XAUTHORITY"); session != nullptr && session[0] != '\0')
      run({"xauth", "-q", "-f", auth, "merge", session});
    setenv("XAUTHORITY", auth.c_str(), 1);
    xvfb_ = fork();
    if (xvfb_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
      execlp("Xvfb", "Xvfb", display_name_.c_str(), "-auth", auth.c_str(), "-screen", "0", "3200x1080x24",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && display_ == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      display_ = XOpenDisplay(display_name_.c_str());
    }
    ASSERT_NE(display_, nullptr) << "Xvfb did not start on " << display_name_;
    // RIGHT first, so the server lists the monitors out of order.
    const std::string d = display_name_;
    ASSERT_TRUE(run({"xrandr", "-display", d, "--setmonitor", "RIGHT", "1920/508x1080/286+1280+0", "none"}));
    ASSERT_TRUE(run({"xrandr", "-display", d, "--setmonitor", "LEFT", "1280/338x1024/270+0+0", "screen"}));
    ASSERT_TRUE(run({"xrandr", "-display", d, "--setmonitor", "OFF", "100/10x100/10+5000+0", "none"}));
    // The whole screen in a third colour, then each monitor's area in its
    // own: what lies below LEFT is on the screen but on no monitor.
    paint(0, 0, 3200, 1080, kElsewhere);
    paint(0, 0, 1280, 1024, kLeftColour);
    paint(1280, 0, 1920, 1080, kRightColour);
    XSync(display_, False);
  }

  static void TearDownTestSuite() {
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    xvfb_ = -1;
    if (!auth_dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(auth_dir_, ignored);
    }
  }

  static void paint(int x, int y, int w, int h, Rgb c) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 |
                             static_cast<unsigned long>(c.b);
    const Window w_id = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(w),
                                      static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(display_, w_id);
  }

  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-shots-x11-XXXXXX";
    data_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(data_); }

  static std::unique_ptr<kelvane::shots::Screen> open(X11Transfer transfer) {
    Result<std::unique_ptr<kelvane::shots::Screen>> s = open_x11_screen(display_name_, transfer);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  static inline std::string display_name_;
  static inline std::string auth_dir_;
  static inline pid_t xvfb_ = -1;
  static inline Display* display_ = nullptr;
  fs::path data_;
};

}  // namespace

TEST_F(X11Desktop, ListsTheRandrMonitorsAsTheServerOrdersThem) {
  auto screen = open(X11Transfer::Auto);
  ASSERT_TRUE(screen);
  Result<std::vector<MonitorRect>> monitors = screen->monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  std::vector<std::vector<int>> got;
  for (const MonitorRect& m : *monitors) got.push_back({m.x, m.y, m.width, m.height});
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{1280, 0, 1920, 1080}, {0, 0, 1280, 1024}, {5000, 0, 100, 100}}));
}

TEST_F(X11Desktop, ReadsOpaquePixelsClippedToTheScreenEitherWay) {
  struct Case {
    const char* name;
    MonitorRect rect;
    int width, height;  // 0: nothing to read
    int probe_x, probe_y;
    Rgb colour;
  };
  const std::vector<Case> cases = {
      {"left monitor", {0, 0, 1280, 1024}, 1280, 1024, 1279, 1023, kLeftColour},
      {"right monitor", {1280, 0, 1920, 1080}, 1920, 1080, 0, 1079, kRightColour},
      {"reaching past the right edge", {2000, 100, 1920, 1080}, 1200, 980, 1199, 979, kRightColour},
      {"reaching past the left edge", {-100, 1000, 300, 300}, 200, 80, 0, 79, kElsewhere},
      {"off the screen", {5000, 0, 100, 100}, 0, 0, 0, 0, {}},
  };
  for (X11Transfer transfer : {X11Transfer::Auto, X11Transfer::PlainGetImage}) {
    auto screen = open(transfer);
    ASSERT_TRUE(screen);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (transfer == X11Transfer::Auto ? " (shm)" : " (plain)"));
      std::optional<Bitmap> shot = screen->capture(c.rect);
      if (c.width == 0) {
        EXPECT_FALSE(shot.has_value());
        continue;
      }
      ASSERT_TRUE(shot.has_value());
      EXPECT_EQ(shot->width(), c.width);
      EXPECT_EQ(shot->height(), c.height);
      const Rgb p = pixel(*shot, c.probe_x, c.probe_y);
      EXPECT_TRUE(near(p, c.colour, 0)) << p.r << "," << p.g << "," << p.b;
      bool opaque = true;
      for (std::size_t i = 3; i < shot->size_bytes(); i += 4) opaque = opaque && shot->data()[i] == 255;
      EXPECT_TRUE(opaque);
    }
  }
}

TEST_F(X11Desktop, CaptureStoresTheMonitorsSideBySideLeftFirst) {
  const char* id = "5e1f0c2a-0000-4000-8000-00000000c0de";
  Result<std::string> url = capture_screenshot(data_, id, "2025-03-04T09:14:00.000Z",
                                               [] { return open_x11_screen(display_name_); });
  ASSERT_TRUE(url.ok()) << url.error();
  const Decoded image = decode_jpeg(slurp(data_ / "shots" / id / "image.jpg"));
  ASSERT_EQ(image.width, 3200);
  ASSERT_EQ(image.height, 1080);
  struct Probe {
    int x, y;
    Rgb colour;
  };
  // Away from the edges between colours, where JPEG blurs a little.
  for (const Probe& p : {Probe{20, 20, kLeftColour}, Probe{640, 1000, kLeftColour}, Probe{640, 1040, kGrey},
                         Probe{1260, 1075, kGrey}, Probe{1300, 20, kRightColour}, Probe{3180, 1070, kRightColour}}) {
    const Rgb got = image.at(p.x, p.y);
    EXPECT_TRUE(near(got, p.colour, 6)) << p.x << "," << p.y << " = " << got.r << "," << got.g << "," << got.b;
  }
  // The 56 rows under the left monitor are canvas grey, not the screen's
  // own colour below it.
  int grey_rows = 0;
  for (int y = 1016; y < 1080; ++y) grey_rows += near(image.at(640, y), kGrey, 6);
  EXPECT_GE(grey_rows, 54);  // the JPEG block on the boundary may blur a row or two
  EXPECT_LE(grey_rows, 58);

  const Decoded thumb = decode_jpeg(slurp(data_ / "shots" / id / "thumb.jpg"));
  EXPECT_EQ(thumb.width, 480);
  EXPECT_EQ(thumb.height, 162);
  EXPECT_TRUE(near(thumb.at(90, 60), kLeftColour, 8));
  EXPECT_TRUE(near(thumb.at(90, 159), kGrey, 8));
  EXPECT_TRUE(near(thumb.at(400, 159), kRightColour, 8));
}
