// GDI capture of the whole virtual desktop under wine with two monitors
// (scripts/with-wine-session: Xephyr with 1280x1024 at 0,0 and 1024x768 at
// 1280,0): each monitor's rectangle and pixels match the windows shown on
// it, and capture_screenshot through kelvane-invoke.exe composes them into
// the shot spool as on Linux.
#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>
#include <thread>

#include "lib/base64.hpp"
#include "lib/dispatcher.hpp"
#include "lib/file_replace.hpp"
#include "shots/jpeg.hpp"
#include "shots/screen_win32.hpp"
#include "win_test_support.hpp"

namespace kelvane::shots {
namespace {

using namespace wintest;

struct Rgb {
  int r, g, b;
};

// Solid windows on top of everything, painted by their own thread.
class Scene {
 public:
  struct Box {
    RECT rect;
    COLORREF colour;
  };
  explicit Scene(std::vector<Box> boxes) : boxes_(std::move(boxes)) {
    thread_ = std::thread([this] { run(); });
    while (!ready_) Sleep(10);
    Sleep(500);  // let the X server show them
  }
  ~Scene() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  void run() {
    thread_id_ = GetCurrentThreadId();
    std::vector<HWND> windows;
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
      const Box& box = boxes_[i];
      WNDCLASSW cls{};
      cls.lpfnWndProc = DefWindowProcW;
      cls.hInstance = GetModuleHandleW(nullptr);
      std::wstring name = L"KelvaneBox" + std::to_wstring(i);
      cls.lpszClassName = name.c_str();
      cls.hbrBackground = CreateSolidBrush(box.colour);
      RegisterClassW(&cls);
      windows.push_back(CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, name.c_str(), L"", WS_POPUP | WS_VISIBLE,
                                        box.rect.left, box.rect.top, box.rect.right - box.rect.left,
                                        box.rect.bottom - box.rect.top, nullptr, nullptr, cls.hInstance, nullptr));
      UpdateWindow(windows.back());
    }
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    ready_ = true;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    for (HWND w : windows) DestroyWindow(w);
  }

  std::vector<Box> boxes_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  DWORD thread_id_ = 0;
};

struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::string& jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  Decoded out{static_cast<int>(info.output_width), static_cast<int>(info.output_height), {}};
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    unsigned char* row = &out.rgb[static_cast<std::size_t>(info.output_scanline) * out.width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

void expect_near(Rgb got, Rgb want, const char* where) {
  EXPECT_NEAR(got.r, want.r, 10) << where;
  EXPECT_NEAR(got.g, want.g, 10) << where;
  EXPECT_NEAR(got.b, want.b, 10) << where;
}

const Scene::Box kLeft{{0, 0, 1280, 1024}, RGB(220, 30, 40)};
const Scene::Box kRight{{1280, 0, 2304, 768}, RGB(30, 60, 210)};
const Scene::Box kMark{{1400, 100, 1600, 200}, RGB(40, 200, 60)};

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// The same picture gives the same file on both platforms: libjpeg-turbo
// built here from Debian's source package encodes exactly as the Linux
// build's libjpeg62-turbo 2.1.5 does. The sizes and hashes are the Linux
// build's for this picture.
TEST(Jpeg, EncodesByteForByteAsTheLinuxBuild) {
  const int w = 641, h = 479;
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = (x * 7 + y * 3) & 255;
      p[1] = (x ^ y) & 255;
      p[2] = (x * y / 97) & 255;
      p[3] = 255;
    }
  }
  const PixelsView view{px.data(), w, h, static_cast<std::size_t>(w) * 4};
  const struct {
    int quality;
    std::size_t size;
    std::uint64_t hash;
  } cases[] = {{kThumbQuality, 83717, 0x11111afc42b2aaf8ull}, {kImageQuality, 88012, 0x08110576846ba888ull}};
  for (const auto& c : cases) {
    Result<JpegBytes> jpeg = encode_jpeg(view, c.quality);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    EXPECT_EQ(jpeg->size(), c.size) << "quality " << c.quality;
    EXPECT_EQ(fnv1a(jpeg->view()), c.hash) << "quality " << c.quality;
  }
}

TEST(GdiScreen, ListsBothMonitorsAndCopiesTheirPixelsExactly) {
  Scene scene({kLeft, kRight, kMark});
  Result<std::unique_ptr<Screen>> screen = open_win32_screen();
  ASSERT_TRUE(screen.ok());
  Result<std::vector<MonitorRect>> monitors = (*screen)->monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  std::sort(monitors->begin(), monitors->end(), [](auto& a, auto& b) { return a.x < b.x; });
  EXPECT_EQ((*monitors)[0].x, 0);
  EXPECT_EQ((*monitors)[0].width, 1280);
  EXPECT_EQ((*monitors)[0].height, 1024);
  EXPECT_EQ((*monitors)[1].x, 1280);
  EXPECT_EQ((*monitors)[1].y, 0);
  EXPECT_EQ((*monitors)[1].width, 1024);
  EXPECT_EQ((*monitors)[1].height, 768);

  auto pixel = [](const Bitmap& b, int x, int y) {
    const std::uint8_t* p = b.row(y) + x * 4;
    return std::array<int, 4>{p[2], p[1], p[0], p[3]};  // R, G, B, A
  };
  std::optional<Bitmap> left = (*screen)->capture((*monitors)[0]);
  std::optional<Bitmap> right = (*screen)->capture((*monitors)[1]);
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->width(), 1280);
  EXPECT_EQ(right->height(), 768);
  EXPECT_EQ(pixel(*left, 640, 512), (std::array<int, 4>{220, 30, 40, 255}));
  EXPECT_EQ(pixel(*left, 1279, 1023), (std::array<int, 4>{220, 30, 40, 255}));
  EXPECT_EQ(pixel(*right, 10, 700), (std::array<int, 4>{30, 60, 210, 255}));
  EXPECT_EQ(pixel(*right, 1400 - 1280, 100), (std::array<int, 4>{40, 200, 60, 255}));
  EXPECT_EQ(pixel(*right, 1600 - 1280, 200), (std::array<int, 4>{30, 60, 210, 255}));
}

TEST(CaptureScreenshot, ComposesBothMonitorsIntoTheShotSpool) {
  const auto dir = fresh_data_dir();
  Scene scene({kLeft, kRight, kMark});
  const std::string id = "0b7c-11ee";
  Outcome run = invoke("capture_screenshot", Json{{"blockId", id}, {"capturedAt", "2027-01-03T09:04:00Z"}}.dump());
  ASSERT_EQ(run.exit_code, 0u) << run.err;
  const std::string prefix = "\"data:image/jpeg;base64,";
  ASSERT_EQ(run.out.rfind(prefix, 0), 0u) << run.out.substr(0, 60);

  Result<std::string> image = read_whole_file(dir / "shots" / id / "image.jpg");
  Result<std::string> thumb = read_whole_file(dir / "shots" / id / "thumb.jpg");
  ASSERT_TRUE(image.ok() && thumb.ok());
  EXPECT_EQ(run.out, prefix + base64_encode(*thumb) + "\"");
  EXPECT_EQ(*read_whole_file(dir / "shots" / id / "meta.json"),
            R"({"block_id":"0b7c-11ee","captured_at":"2027-01-03T09:04:00Z"})");

  const Decoded full = decode(*image);
  EXPECT_EQ(full.width, 2304);
  EXPECT_EQ(full.height, 1024);
  expect_near(full.at(640, 512), {220, 30, 40}, "left monitor");
  expect_near(full.at(1280 + 30, 700), {30, 60, 210}, "right monitor");
  expect_near(full.at(1500, 150), {40, 200, 60}, "the mark on the right monitor");
  expect_near(full.at(1280 + 500, 900), {20, 20, 20}, "grey under the shorter monitor");
  const Decoded small = decode(*thumb);
  EXPECT_EQ(small.width, 480);
  EXPECT_EQ(small.height, 213);  // round(1024 * 480 / 2304)

  Outcome pending = invoke("shots_pending");
  EXPECT_EQ(Json::parse(pending.out),
            Json::parse(R"([{"block_id":"0b7c-11ee","captured_at":"2027-01-03T09:04:00Z"}])"));
  EXPECT_EQ(invoke("shot_remove", Json{{"blockId", id}}.dump()).out, "null");
  EXPECT_FALSE(std::filesystem::exists(dir / "shots" / id));
  EXPECT_EQ(invoke("capture_screenshot", R"({"blockId":"a/b","capturedAt":"t"})").err, "bad id");
}

}  // namespace
}  // namespace kelvane::shots
