// The screenshot module without a display: the composite, the filter and the
// JPEG files on synthetic pictures, and the shot spool's commands with a fake
// screen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/base64.hpp"
#include "lib/dispatcher.hpp"
#include "shots/composite.hpp"
#include "shots/jpeg.hpp"
#include "shots/resample.hpp"
#include "shots/shot_spool.hpp"
#include "shots_test_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::shots;
using namespace shots_test;

namespace {

constexpr Rgb kGrey{20, 20, 20};

// A screen whose monitors and pictures the test decides. Each monitor is
// painted with its own colour unless it is marked as failing.
class FakeScreen final : public Screen {
 public:
  struct Monitor {
    MonitorRect rect;
    Rgb colour{0, 0, 0};
    bool fails = false;
  };
  FakeScreen(std::vector<Monitor> monitors, std::vector<MonitorRect>* captured)
      : monitors_(std::move(monitors)), captured_(captured) {}

  Result<std::vector<MonitorRect>> monitors() override {
    std::vector<MonitorRect> out;
    for (const Monitor& m : monitors_) out.push_back(m.rect);
    return out;
  }
  std::optional<Bitmap> capture(const MonitorRect& rect) override {
    if (captured_ != nullptr) captured_->push_back(rect);
    for (const Monitor& m : monitors_) {
      if (m.rect.x == rect.x && m.rect.y == rect.y && m.rect.width == rect.width &&
          m.rect.height == rect.height) {
        if (m.fails) return std::nullopt;
        return solid(rect.width, rect.height, m.colour);
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<Monitor> monitors_;
  std::vector<MonitorRect>* captured_;
};

ScreenOpener fake(std::vector<FakeScreen::Monitor> monitors, std::vector<MonitorRect>* captured = nullptr) {
  return [monitors, captured]() -> Result<std::unique_ptr<Screen>> {
    return std::unique_ptr<Screen>(new FakeScreen(monitors, captured));
  };
}

class ShotSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-shots-test-XXXXXX";
    data_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(data_); }

  fs::path shot(std::string_view id) const { return data_ / "shots" / std::string(id); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path data_;
};

const char* kId = "0f8e2c1a-5b7d-4e3f-9a10-c2d4e6f80123";

}  // namespace

TEST_F(ShotSpool, CaptureSizesTheCompositeAndThumbnailFromTheMonitors) {
  struct Case {
    const char* name;
    std::vector<MonitorRect> monitors;
    int image_w, image_h, thumb_w, thumb_h;
  };
  const std::vector<Case> cases = {
      {"one full HD", {{0, 0, 1920, 1080}}, 1920, 1080, 480, 270},
      {"one 1440p", {{0, 0, 2560, 1440}}, 1920, 1080, 480, 270},
      {"one ultrawide", {{0, 0, 3440, 1440}}, 1920, 804, 480, 201},
      {"two full HD", {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}, 3840, 1080, 480, 135},
      {"SXGA left of full HD", {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}}, 3200, 1080, 480, 162},
      {"narrow", {{0, 0, 400, 300}}, 400, 300, 480, 360},
      {"stacked", {{0, 1080, 1920, 1080}, {0, 0, 1920, 1080}}, 3840, 1080, 480, 135},
      {"4K and portrait", {{0, 0, 3840, 2160}, {3840, 0, 1080, 1920}}, 3000, 1920, 480, 307},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeScreen::Monitor> monitors;
    for (const MonitorRect& r : c.monitors) monitors.push_back({r, {200, 40, 40}});
    Result<std::string> url = capture_screenshot(data_, kId, "2025-03-04T09:14:00.000Z", fake(monitors));
    ASSERT_TRUE(url.ok()) << url.error();
    const std::string image = slurp(shot(kId) / "image.jpg");
    const std::string thumb = slurp(shot(kId) / "thumb.jpg");
    const JpegLayout il = read_layout(image), tl = read_layout(thumb);
    EXPECT_EQ(il.width, c.image_w);
    EXPECT_EQ(il.height, c.image_h);
    EXPECT_EQ(tl.width, c.thumb_w);
    EXPECT_EQ(tl.height, c.thumb_h);
    EXPECT_EQ(*url, "data:image/jpeg;base64," + base64_encode(thumb));
    EXPECT_EQ(slurp(shot(kId) / "meta.json"),
              std::string("{\"block_id\":\"") + kId + "\",\"captured_at\":\"2025-03-04T09:14:00.000Z\"}");
  }
}

TEST(Composite, PlacesMonitorsSideBySideTopAlignedOnGrey) {
  // The SXGA monitor left of a full HD one: 56 grey rows under it.
  const Bitmap composite = compose([] {
    std::vector<Bitmap> v;
    v.push_back(solid(1280, 1024, {255, 0, 0}));
    v.push_back(solid(1920, 1080, {0, 0, 255}));
    return v;
  }());
  ASSERT_EQ(composite.width(), 3200);
  ASSERT_EQ(composite.height(), 1080);
  struct Probe {
    int x, y;
    Rgb expected;
  };
  for (const Probe& p : {Probe{0, 0, {255, 0, 0}}, Probe{1279, 1023, {255, 0, 0}}, Probe{0, 1024, kGrey},
                         Probe{1279, 1079, kGrey}, Probe{640, 1050, kGrey}, Probe{1280, 0, {0, 0, 255}},
                         Probe{1280, 1079, {0, 0, 255}}, Probe{3199, 1079, {0, 0, 255}}}) {
    const Rgb got = pixel(composite, p.x, p.y);
    EXPECT_TRUE(near(got, p.expected, 0))
        << p.x << "," << p.y << " = " << got.r << "," << got.g << "," << got.b;
  }
  // Every grey row is complete: exactly 56 of them under the left monitor.
  int grey_rows = 0;
  for (int y = 0; y < 1080; ++y) grey_rows += near(pixel(composite, 700, y), kGrey, 0);
  EXPECT_EQ(grey_rows, 56);
}

TEST(Composite, ResizesOnlyMonitorsWiderThanTheLimit) {
  // A wide monitor is resized into its slot; its neighbour is copied byte
  // for byte, and a shorter resized one leaves grey below.
  std::vector<Bitmap> v;
  v.push_back(solid(3440, 1440, {10, 200, 30}));
  Bitmap gradient(1000, 900);
  for (int y = 0; y < 900; ++y)
    for (int x = 0; x < 1000; ++x) {
      std::uint8_t* px = gradient.row(y) + 4 * x;
      px[0] = static_cast<std::uint8_t>(x);
      px[1] = static_cast<std::uint8_t>(y);
      px[2] = static_cast<std::uint8_t>(x ^ y);
      px[3] = 255;
    }
  const Bitmap copy = resample(gradient.view(), 1000, 900);
  v.push_back(std::move(gradient));
  const Bitmap composite = compose(std::move(v));
  ASSERT_EQ(composite.width(), 2920);
  ASSERT_EQ(composite.height(), 900);
  EXPECT_TRUE(near(pixel(composite, 0, 0), {10, 200, 30}, 0));
  EXPECT_TRUE(near(pixel(composite, 1919, 803), {10, 200, 30}, 0));
  EXPECT_TRUE(near(pixel(composite, 1919, 804), kGrey, 0));
  for (int y = 0; y < 900; y += 7)
    for (int x = 0; x < 1000; x += 3)
      ASSERT_EQ(std::memcmp(composite.row(y) + 4 * (1920 + x), copy.row(y) + 4 * x, 3), 0) << x << "," << y;
}

TEST(Composite, RoundsScaledHeightsHalfAwayFromZero) {
  struct Case {
    int w, h, target, expected;
  };
  for (const Case& c : {Case{2560, 1440, 1920, 1080}, Case{3440, 1440, 1920, 804}, Case{3200, 1080, 480, 162},
                        Case{3840, 1080, 480, 135}, Case{400, 300, 480, 360}, Case{1920, 3, 480, 1},
                        Case{1920, 1, 480, 1}, Case{3840, 2, 480, 1}, Case{3840, 4, 480, 1},
                        Case{3840, 12, 480, 2}, Case{3840, 20, 480, 3}, Case{1000, 1001, 500, 501}}) {
    // 3840x12 and 3840x20 give 1.5 and 2.5, 1000x1001 gives 500.5: halves go up.
    EXPECT_EQ(scaled_height(c.w, c.h, c.target), c.expected) << c.w << "x" << c.h << " to " << c.target;
  }
}

namespace {
// One row or column of single-channel values as a B,G,R,X bitmap whose
// three colour channels carry the value.
Bitmap grey_pixels(int width, int height, const std::vector<int>& values) {
  Bitmap b(width, height);
  for (int i = 0; i < width * height; ++i) {
    std::uint8_t* px = b.data() + 4 * i;
    px[0] = px[1] = px[2] = static_cast<std::uint8_t>(values[i]);
    px[3] = 255;
  }
  return b;
}
std::vector<int> channel_values(const Bitmap& b) {
  std::vector<int> out;
  for (int i = 0; i < b.width() * b.height(); ++i) out.push_back(b.data()[4 * i + 2]);
  return out;
}
}  // namespace

TEST(Resample, TriangleFilterGivesKnownValues) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<int> in;
    int out_w, out_h;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      // Halving: weights 3/7, 3/7, 1/7 at the left edge, 1/7, 3/7, 3/7 at the right.
      {"shrink row", 4, 1, {0, 100, 200, 50}, 2, 1, {71, 121}},
      {"shrink column", 1, 4, {0, 100, 200, 50}, 1, 2, {71, 121}},
      // Enlarging interpolates between neighbours and repeats the edges.
      {"enlarge row", 2, 1, {0, 100}, 4, 1, {0, 25, 75, 100}},
      // Vertical first (100 and 73), then horizontal: 86.5 rounds away from zero.
      {"2x2 to 1x1", 2, 2, {0, 100, 200, 46}, 1, 1, {87}},
      {"same size", 3, 2, {1, 2, 3, 250, 251, 252}, 3, 2, {1, 2, 3, 250, 251, 252}},
  };
  for (const Case& c : cases) {
    const Bitmap src = grey_pixels(c.w, c.h, c.in);
    EXPECT_EQ(channel_values(resample(src.view(), c.out_w, c.out_h)), c.expected) << c.name;
  }
}

namespace {
// The filter written out plainly, one output value at a time: float
// weights for every source pixel of the axis, normalised; for each output
// row the vertical sums of every column over the pixels of nonzero weight
// (the others add exactly nothing), then the horizontal sums of those;
// rounded halves away from zero after clamping.
struct ReferenceWeights {
  std::vector<float> w;  // one per source pixel of the axis
  int lo = 0, hi = 0;    // the nonzero ones lie in [lo, hi)
};

ReferenceWeights reference_weights(int in_size, int out_size, int j) {
  const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
  const float scale = std::max(1.0f, ratio);
  const float centre = (static_cast<float>(j) + 0.5f) * ratio;
  std::vector<float> w(in_size);
  float sum = 0.0f;
  for (int i = 0; i < in_size; ++i) {
    w[i] = std::max(0.0f, 1.0f - std::fabs(static_cast<float>(i) + 0.5f - centre) / scale);
    sum += w[i];
  }
  for (float& x : w) x /= sum;
  ReferenceWeights r{w, in_size, 0};
  for (int i = 0; i < in_size; ++i) {
    if (w[i] != 0.0f) r.lo = std::min(r.lo, i), r.hi = i + 1;
  }
  return r;
}

Bitmap reference_resample(const Bitmap& src, int out_w, int out_h) {
  Bitmap out(out_w, out_h);
  std::vector<ReferenceWeights> wy, wx;
  for (int y = 0; y < out_h; ++y) wy.push_back(reference_weights(src.height(), out_h, y));
  for (int x = 0; x < out_w; ++x) wx.push_back(reference_weights(src.width(), out_w, x));
  std::vector<float> column_sums(static_cast<std::size_t>(src.width()) * 4);
  for (int y = 0; y < out_h; ++y) {
    for (int sx = 0; sx < src.width(); ++sx) {
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (int sy = wy[y].lo; sy < wy[y].hi; ++sy) {
          sum = sum + wy[y].w[sy] * static_cast<float>(src.row(sy)[4 * sx + c]);
        }
        column_sums[4 * sx + c] = src.height() == out_h ? static_cast<float>(src.row(y)[4 * sx + c]) : sum;
      }
    }
    for (int x = 0; x < out_w; ++x) {
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (int sx = wx[x].lo; sx < wx[x].hi; ++sx) sum = sum + wx[x].w[sx] * column_sums[4 * sx + c];
        if (src.width() == out_w) sum = column_sums[4 * x + c];
        out.row(y)[4 * x + c] = static_cast<std::uint8_t>(std::lround(std::clamp(sum, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}
}  // namespace

TEST(Resample, SameSizeIsAByteCopyAndEveryKernelMatchesAPlainReference) {
  using kelvane::shots::detail::Kernels;
  using kelvane::shots::detail::kernels_available;
  using kelvane::shots::detail::resample_using;
  std::mt19937 rng(7);
  auto random_bitmap = [&rng](int w, int h) {
    Bitmap b(w, h);
    for (std::size_t i = 0; i < b.size_bytes(); ++i) b.data()[i] = static_cast<std::uint8_t>(rng());
    return b;
  };
  const Bitmap noise = random_bitmap(37, 23);
  const Bitmap same = resample(noise.view(), 37, 23);
  EXPECT_EQ(std::memcmp(same.data(), noise.data(), noise.size_bytes()), 0);

  struct Size {
    const char* name;
    int w, h, out_w, out_h;
  };
  const Size sizes[] = {
      {"shrink odd sizes", 37, 23, 11, 5},
      {"enlarge", 37, 23, 101, 50},
      {"height only", 37, 23, 37, 9},
      {"width only", 37, 23, 9, 23},
      {"thumbnail ratio", 256, 144, 192, 108},
      {"small composite to thumbnail", 17, 3, 480, 85},
      {"one pixel enlarged", 1, 1, 5, 3},
      {"to one pixel", 9, 7, 1, 1},
      {"one column", 1, 40, 1, 13},
      {"one row", 41, 1, 16, 1},
      {"to one row", 640, 2, 480, 1},
      {"strong shrink", 1000, 40, 77, 3},
      {"4K width to 1920", 3840, 6, 1920, 3},
      {"1440p width to 1920", 2560, 5, 1920, 4},
      {"1440p height to 1080", 9, 1440, 7, 1080},
      {"wide row tails", 130, 9, 67, 5},
      // Halving, quartering and doubling have weights that are multiples of
      // a power of two: the kernels compute those rows in integers, the edge
      // rows and pixels (weights in sevenths) in floats.
      {"halving", 64, 46, 32, 23},
      {"halving, output not a multiple of 8 wide", 78, 10, 39, 5},
      {"4K rows halved", 3840, 8, 1920, 4},
      {"halving height only", 20, 40, 20, 20},
      {"halving width only", 80, 7, 40, 7},
      {"quartering: thumbnail of 1920 wide", 192, 108, 48, 27},
      {"eighth: thumbnail of two 1920 wide", 384, 40, 48, 5},
      {"doubling", 20, 10, 40, 20},
      {"halving height, 4:3 width", 40, 20, 30, 10},
      {"4:3 height, halving width", 40, 20, 20, 15},
  };
  const std::pair<Kernels, int> kernels[] = {{Kernels::Scalar, 1}, {Kernels::Scalar, 3}, {Kernels::Sse2, 1},
                                             {Kernels::Avx2, 1},   {Kernels::Avx2, 4},   {Kernels::Avx512, 1},
                                             {Kernels::Avx512, 3}};
  for (const Size& s : sizes) {
    const Bitmap src = random_bitmap(s.w, s.h);
    const Bitmap expected = reference_resample(src, s.out_w, s.out_h);
    for (auto [k, threads] : kernels) {
      if (!kernels_available(k)) continue;
      Bitmap got(s.out_w, s.out_h);
      resample_using(k, src.view(), got.mutable_view(), threads);
      for (int y = 0; y < s.out_h; ++y)
        for (int x = 0; x < s.out_w; ++x)
          ASSERT_EQ(std::memcmp(got.row(y) + 4 * x, expected.row(y) + 4 * x, 3), 0)
              << s.name << ": kernels " << static_cast<int>(k) << " on " << threads << " threads, " << s.w << "x"
              << s.h << " -> " << s.out_w << "x" << s.out_h << " at " << x << "," << y;
    }
  }
}

TEST(Composite, BandedPipelineGivesTheBytesOfResizingEachMonitorWholeThenEncoding) {
  // The capture paints the canvas in bands of rows on several threads while
  // the image is encoded: its files must be exactly those of the plain
  // order — each monitor resized whole, placed on grey, then encoded — for
  // monitors that are resized, copied, taller and shorter than the others.
  std::mt19937 rng(11);
  auto noise = [&rng](int w, int h) {
    Bitmap b(w, h);
    for (std::size_t i = 0; i < b.size_bytes(); ++i) b.data()[i] = static_cast<std::uint8_t>(rng());
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> monitors;
  };
  // The image and thumbnail are made from a ring of the composite's latest
  // rows: the taller cases wrap it many times over, the wide one gives the
  // thumbnail a long vertical reach into it.
  const Case cases[] = {
      {"resized, copied, resized", {{2561, 77}, {700, 100}, {3000, 35}}},
      {"one resized", {{3840, 130}}},
      {"two copied, one row", {{640, 1}, {300, 1}}},
      {"two resized, tall", {{2560, 1441}, {2000, 903}}},
      {"five copied, wide", {{1900, 700}, {1900, 333}, {1900, 700}, {1900, 690}, {1900, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<Bitmap> pictures;
    for (auto [w, h] : c.monitors) pictures.push_back(noise(w, h));
    int width = 0, height = 0;
    for (const Bitmap& p : pictures) {
      const int w = std::min(p.width(), kMaxMonitorWidth);
      width += w;
      height = std::max(height, p.width() > w ? scaled_height(p.width(), p.height(), w) : p.height());
    }
    Bitmap expected(width, height);
    for (std::size_t i = 0; i < expected.size_bytes(); i += 4)
      expected.data()[i] = expected.data()[i + 1] = expected.data()[i + 2] = kCanvasGrey;
    int left = 0;
    for (const Bitmap& p : pictures) {
      const int w = std::min(p.width(), kMaxMonitorWidth);
      const Bitmap placed = reference_resample(p, w, w == p.width() ? p.height() : scaled_height(p.width(), p.height(), w));
      for (int y = 0; y < placed.height(); ++y) std::memcpy(expected.row(y) + 4 * left, placed.row(y), placed.stride());
      left += w;
    }
    const Bitmap expected_thumb =
        reference_resample(expected, kThumbWidth, scaled_height(width, height, kThumbWidth));

    std::vector<Bitmap> copies;
    for (const Bitmap& p : pictures) {
      Bitmap copy(p.width(), p.height());
      std::memcpy(copy.data(), p.data(), p.size_bytes());
      copies.push_back(std::move(copy));
    }
    const Bitmap composite = compose(std::move(copies));
    ASSERT_EQ(composite.width(), width) << c.name;
    ASSERT_EQ(composite.height(), height) << c.name;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        ASSERT_EQ(std::memcmp(composite.row(y) + 4 * x, expected.row(y) + 4 * x, 3), 0)
            << c.name << " at " << x << "," << y;

    const std::string image{encode_jpeg(expected.view(), kImageQuality).value().view()};
    const std::string thumb{encode_jpeg(expected_thumb.view(), kThumbQuality).value().view()};
    // However many threads a machine gives it, the calling one alone too.
    for (int helpers : {0, 1, 3}) {
      std::vector<Bitmap> input;
      for (const Bitmap& p : pictures) {
        Bitmap copy(p.width(), p.height());
        std::memcpy(copy.data(), p.data(), p.size_bytes());
        input.push_back(std::move(copy));
      }
      Result<ShotJpegs> jpegs = shots::detail::render_shot(std::move(input), helpers);
      ASSERT_TRUE(jpegs) << jpegs.error();
      EXPECT_TRUE(jpegs->image.view() == image) << c.name << ", " << helpers << " helpers";
      EXPECT_TRUE(jpegs->thumb.view() == thumb) << c.name << ", " << helpers << " helpers";
    }
  }
}

namespace {
const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// The JPEG standard's example tables (Annex K), in natural order.
const int kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const int kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                              24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// The IJG quality rule, in the order the file stores the table.
std::vector<int> scaled_table(const int* base, int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<int> out;
  for (int k = 0; k < 64; ++k) out.push_back(std::clamp((base[kZigzag[k]] * scale + 50) / 100, 1, 255));
  return out;
}
}  // namespace

TEST_F(ShotSpool, StoredFilesAreBaselineJfifWithoutSubsamplingAtTheirQualities) {
  ASSERT_TRUE(capture_screenshot(data_, kId, "t", fake({{{0, 0, 1920, 1080}, {90, 120, 150}}})).ok());
  struct Case {
    const char* file;
    int quality;
  };
  for (const Case& c : {Case{"image.jpg", 72}, Case{"thumb.jpg", 70}}) {
    SCOPED_TRACE(c.file);
    const JpegLayout l = read_layout(slurp(shot(kId) / c.file));
    EXPECT_TRUE(l.starts_with_soi);
    EXPECT_TRUE(l.jfif);
    EXPECT_EQ(l.frame_marker, 0xC0);  // baseline sequential, Huffman
    EXPECT_EQ(l.precision, 8);
    EXPECT_EQ(l.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
    EXPECT_EQ(l.component_tables, (std::vector<int>{0, 1, 1}));
    ASSERT_EQ(l.quant_tables.size(), 2u);
    EXPECT_EQ(l.quant_tables[0], scaled_table(kLuminance, c.quality));
    EXPECT_EQ(l.quant_tables[1], scaled_table(kChrominance, c.quality));
    const std::vector<std::vector<int>> standard_huffman = {
        {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
        {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}};
    EXPECT_EQ(l.huffman_counts, standard_huffman);
  }
  const Decoded d = decode_jpeg(slurp(shot(kId) / "image.jpg"));
  EXPECT_TRUE(near(d.at(960, 540), {90, 120, 150}, 2));
}

TEST_F(ShotSpool, CaptureTakesMonitorsLeftToRightThenTopToBottom) {
  std::vector<MonitorRect> order;
  const std::vector<FakeScreen::Monitor> monitors = {
      {{0, 1080, 1920, 1080}, {0, 0, 200}},     // below the primary
      {{1920, 0, 1280, 1024}, {0, 200, 0}},     // right
      {{0, 0, 1920, 1080}, {200, 0, 0}},        // primary
      {{-1280, 200, 1280, 800}, {200, 200, 0}}  // left, lower
  };
  ASSERT_TRUE(capture_screenshot(data_, kId, "t", fake(monitors, &order)).ok());
  std::vector<std::pair<int, int>> positions;
  for (const MonitorRect& r : order) positions.push_back({r.x, r.y});
  EXPECT_EQ(positions, (std::vector<std::pair<int, int>>{{-1280, 200}, {0, 0}, {0, 1080}, {1920, 0}}));

  const Decoded d = decode_jpeg(slurp(shot(kId) / "image.jpg"));
  ASSERT_EQ(d.width, 1280 + 1920 + 1920 + 1280);
  ASSERT_EQ(d.height, 1080);
  struct Probe {
    int x, y;
    Rgb expected;
  };
  for (const Probe& p :
       {Probe{640, 400, {200, 200, 0}}, Probe{640, 1000, kGrey}, Probe{2000, 500, {200, 0, 0}},
        Probe{4000, 500, {0, 0, 200}}, Probe{5800, 500, {0, 200, 0}}, Probe{5800, 1060, kGrey}}) {
    const Rgb got = d.at(p.x, p.y);
    EXPECT_TRUE(near(got, p.expected, 4))
        << p.x << "," << p.y << " = " << got.r << "," << got.g << "," << got.b;
  }
}

TEST_F(ShotSpool, CaptureLeavesOutFailedMonitorsAndRefusesWhenNoneIsLeft) {
  Result<std::string> partial = capture_screenshot(
      data_, kId, "t",
      fake({{{0, 0, 1920, 1080}, {1, 2, 3}, /*fails=*/true}, {{1920, 0, 1280, 1024}, {9, 9, 9}}}));
  ASSERT_TRUE(partial.ok()) << partial.error();
  EXPECT_EQ(read_layout(slurp(shot(kId) / "image.jpg")).width, 1280);

  struct Case {
    const char* name;
    ScreenOpener opener;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"every monitor fails", fake({{{0, 0, 1920, 1080}, {}, true}, {{1920, 0, 800, 600}, {}, true}}),
       "screen capture is not allowed"},
      {"no monitors", fake({}), "screen capture is not allowed"},
      {"no display",
       [] { return Result<std::unique_ptr<Screen>>(make_error("cannot open the X display \":9\"")); },
       "cannot open the X display \":9\""},
  };
  const char* other = "aaaa-bbbb";
  for (const Case& c : cases) {
    Result<std::string> r = capture_screenshot(data_, other, "t", c.opener);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(shot(other))) << c.name;
  }
}

TEST_F(ShotSpool, BadIdsAreRefusedBeforeAnyCaptureOrDiskAccess) {
  const std::vector<std::string> bad = {
      "",       std::string(65, 'a'),     "a/b", "../x", "..", ".", "ab.cd", "abc/", "/etc", "g123", "ab cd",
      "ab\ncd", std::string("ab\0cd", 5), "é"};
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    int opened = 0;
    ScreenOpener counting = [&opened]() -> Result<std::unique_ptr<Screen>> {
      ++opened;
      return make_error("should not be reached");
    };
    Result<std::string> captured = capture_screenshot(data_, id, "t", counting);
    Result<std::string> read = shot_read(data_, id, "image");
    Status removed = shot_remove(data_, id);
    ASSERT_FALSE(captured.ok());
    ASSERT_FALSE(read.ok());
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(captured.error(), "bad id");
    EXPECT_EQ(read.error(), "bad id");
    EXPECT_EQ(removed.error(), "bad id");
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(fs::exists(data_ / "shots"));
  }
  // The longest good id: 64 hexadecimal digits and dashes in either case.
  const std::string longest = "0123456789abcdefABCDEF-" + std::string(41, 'f');
  ASSERT_EQ(longest.size(), 64u);
  EXPECT_TRUE(is_valid_block_id(longest));
  ASSERT_TRUE(capture_screenshot(data_, longest, "t", fake({{{0, 0, 64, 48}, {5, 5, 5}}})).ok());
  EXPECT_TRUE(shot_read(data_, longest, "thumb").ok());
  EXPECT_TRUE(shot_remove(data_, longest).ok());
  EXPECT_FALSE(fs::exists(shot(longest)));
}

TEST_F(ShotSpool, PendingListsReadableShotsOldestFirstAndSkipsTheRest) {
  write(shot("a1") / "meta.json", R"({"block_id":"a1","captured_at":"2025-03-04T09:14:00.000Z"})");
  write(shot("b2") / "meta.json", R"({"block_id":"b2","captured_at":"2025-03-04T09:04:00.000Z"})");
  // A prefix sorts before the longer text; other keys are ignored; the id
  // comes from the file, not the folder name.
  write(shot("c3") / "meta.json", R"({"extra":1,"captured_at":"2025-03-04T09:04","block_id":"from-meta"})");
  write(shot("d4") / "image.jpg", "no meta");                                  // interrupted capture
  write(data_ / "shots" / "stray.txt", "a file");                              // stray file
  write(shot("e5") / "meta.json", "{}");                                       // fields missing
  write(shot("f6") / "meta.json", R"({"block_id":"f6","captured_at":5})");     // wrong type
  write(shot("a7") / "meta.json", R"({"block_id":"a7","captured_at":"x"} )");  // trailing space is fine
  write(shot("b8") / "meta.json", R"({"block_id":"b8","captured_at":"y"}})");  // trailing text is not
  write(shot("c9") / "meta.json", "");
  write(shot("d0") / "meta.json",  // nested past the limit
        R"({"block_id":"d0","captured_at":"z","x":)" + std::string(200000, '[') + std::string(200000, ']') +
            "}");
  Result<std::vector<ShotMeta>> pending = shots_pending(data_);
  ASSERT_TRUE(pending.ok()) << pending.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const ShotMeta& m : *pending) got.push_back({m.block_id, m.captured_at});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"from-meta", "2025-03-04T09:04"},
                                                                   {"b2", "2025-03-04T09:04:00.000Z"},
                                                                   {"a1", "2025-03-04T09:14:00.000Z"},
                                                                   {"a7", "x"}}));
}

TEST_F(ShotSpool, PendingOnAFreshDataFolderIsEmptyAndCreatesTheShotsFolder) {
  Result<std::vector<ShotMeta>> pending = shots_pending(data_ / "not" / "yet");
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_TRUE(pending->empty());
  EXPECT_TRUE(fs::is_directory(data_ / "not" / "yet" / "shots"));

  write(data_ / "blocked", "a file where the data folder should be");
  EXPECT_FALSE(shots_pending(data_ / "blocked").ok());
}

TEST_F(ShotSpool, ReadPicksTheFileByKindAndRemoveMakesTheShotDisappear) {
  write(shot(kId) / "image.jpg", "IMAGE");
  write(shot(kId) / "thumb.jpg", "THUMB");
  write(shot(kId) / "meta.json", std::string("{\"block_id\":\"") + kId + "\",\"captured_at\":\"t\"}");
  struct Case {
    const char* kind;
    const char* content;
  };
  for (const Case& c :
       {Case{"thumb", "THUMB"}, Case{"image", "IMAGE"}, Case{"Thumb", "IMAGE"}, Case{"THUMB", "IMAGE"},
        Case{"", "IMAGE"}, Case{"thumb ", "IMAGE"}, Case{"other", "IMAGE"}}) {
    Result<std::string> r = shot_read(data_, kId, c.kind);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(base64_decode(*r), std::string(c.content)) << "kind " << c.kind;
  }
  Result<std::string> missing = shot_read(data_, "abc", "image");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  ASSERT_EQ(shots_pending(data_)->size(), 1u);
  EXPECT_TRUE(shot_remove(data_, kId).ok());
  EXPECT_FALSE(fs::exists(shot(kId)));
  EXPECT_TRUE(shots_pending(data_)->empty());
  EXPECT_TRUE(shot_remove(data_, kId).ok());  // already gone: still fine
  EXPECT_TRUE(fs::exists(data_ / "shots"));
}

// A removal killed half way leaves the shot's folder under a hidden name,
// whatever it had deleted by then: never listed, deleted by the next removal.
TEST_F(ShotSpool, WhatARemovalCutShortLeftIsNeverListedAndGoesWithTheNextRemoval) {
  const fs::path cut = data_ / "shots" / (std::string(".removing-") + kId);
  write(cut / "meta.json", std::string("{\"block_id\":\"") + kId + "\",\"captured_at\":\"t\"}");
  write(cut / "image.jpg", "IMAGE");  // thumb.jpg already gone
  write(shot("abc") / "meta.json", R"({"block_id":"abc","captured_at":"u"})");
  Result<std::vector<ShotMeta>> pending = shots_pending(data_);
  ASSERT_TRUE(pending.ok()) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].block_id, "abc");

  EXPECT_TRUE(shot_remove(data_, "abc").ok());
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_TRUE(fs::is_empty(data_ / "shots"));
}

TEST_F(ShotSpool, SecondCaptureOfABlockReplacesTheFirst) {
  ASSERT_TRUE(
      capture_screenshot(data_, kId, "2025-03-04T09:04:00Z", fake({{{0, 0, 800, 600}, {250, 0, 0}}})).ok());
  ASSERT_TRUE(
      capture_screenshot(data_, kId, "2025-03-04T09:05:00Z", fake({{{0, 0, 640, 480}, {0, 0, 250}}})).ok());
  Result<std::vector<ShotMeta>> pending = shots_pending(data_);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].captured_at, "2025-03-04T09:05:00Z");
  const Decoded d = decode_jpeg(slurp(shot(kId) / "image.jpg"));
  EXPECT_EQ(d.width, 640);
  EXPECT_TRUE(near(d.at(10, 10), {0, 0, 250}, 4));
  // Only the three files: no temporary files left behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(shot(kId))) ++files;
  EXPECT_EQ(files, 3);
}

TEST_F(ShotSpool, ShotsAreTheMembersAlone) {
  // The application folder as an older version left it: readable by all.
  ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  ASSERT_TRUE(
      capture_screenshot(data_, kId, "2025-03-04T09:04:00Z", fake({{{0, 0, 64, 48}, {9, 9, 9}}})).ok());
  EXPECT_EQ(kelvane::testing::mode_of(data_), 0700);
  EXPECT_EQ(kelvane::testing::mode_of(data_ / "shots"), 0700);
  EXPECT_EQ(kelvane::testing::mode_of(shot(kId)), 0700);
  for (const char* file : {"image.jpg", "thumb.jpg", "meta.json"}) {
    EXPECT_EQ(kelvane::testing::mode_of(shot(kId) / file), 0600) << file;
  }
}

// Without an X11 desktop no picture can be taken: the refusal carries the
// text the page shows its screen-recording hint for, and nothing is stored.
TEST_F(ShotSpool, WaylandOrNoXDisplayRefusesWithTheNotAllowedText) {
  const char* saved = std::getenv("DISPLAY");
  const std::string display = saved != nullptr ? saved : "";
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  setenv("DISPLAY", ":0", 1);
  Result<std::string> wayland = capture_screenshot(data_, kId, "2025-03-04T09:04:00Z", open_screen);
  unsetenv("WAYLAND_DISPLAY");
  setenv("DISPLAY", ":9999", 1);  // no such display
  Result<std::string> no_display = capture_screenshot(data_, kId, "2025-03-04T09:04:00Z", open_screen);
  if (display.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", display.c_str(), 1);
  }
  ASSERT_FALSE(wayland.ok());
  EXPECT_EQ(wayland.error(), "screen capture is not allowed");
  ASSERT_FALSE(no_display.ok());
  EXPECT_EQ(no_display.error().rfind("screen capture is not allowed: cannot open the X display", 0), 0u)
      << no_display.error();
  EXPECT_FALSE(fs::exists(shot(kId)));
}

TEST_F(ShotSpool, CapturedAtIsStoredVerbatimAsJson) {
  const std::string at = "2025-03-04T09:04:00Z \"quoted\" \\ caf\xc3\xa9 \x01";
  ASSERT_TRUE(capture_screenshot(data_, kId, at, fake({{{0, 0, 32, 32}, {1, 1, 1}}})).ok());
  EXPECT_EQ(slurp(shot(kId) / "meta.json"),
            std::string("{\"block_id\":\"") + kId +
                "\",\"captured_at\":\"2025-03-04T09:04:00Z \\\"quoted\\\" \\\\ caf\xc3\xa9 \\u0001\"}");
  EXPECT_EQ((*shots_pending(data_))[0].captured_at, at);
}

// A capture takes tens of milliseconds or more (every monitor, resize, two
// encodes, three files); off the UI thread it never holds up the page's
// other commands, such as the tick's input counters.
TEST(ShotCommandTable, CaptureRunsOffTheUiThreadAndTheRestInline) {
  EXPECT_EQ(command_table().find("capture_screenshot")->mode, RunMode::Background);
  for (const char* name : {"shots_pending", "shot_read", "shot_remove"}) {
    EXPECT_EQ(command_table().find(name)->mode, RunMode::Inline) << name;
  }
}

TEST_F(ShotSpool, CommandsAreRegisteredWithTheirArgumentKeys) {
  AppHandle app;
  app.data_dir = data_;
  // The capture answers from a worker thread: wait for every reply.
  auto call = [&app](std::string_view name, const Json& args) {
    auto reply = std::make_shared<std::promise<Reply>>();
    std::future<Reply> answer = reply->get_future();
    dispatch(command_table(), name, args, app, [reply](Reply r) { reply->set_value(std::move(r)); });
    return answer.get();
  };
  Reply pending = call("shots_pending", Json::object());
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_EQ(pending.value(), Json::array());

  Reply no_id = call("shot_remove", Json::object());
  ASSERT_FALSE(no_id.ok());
  EXPECT_EQ(
      no_id.error(),
      "invalid args `blockId` for command `shot_remove`: command shot_remove missing required key blockId");
  Reply bad_at = call("capture_screenshot", Json{{"blockId", kId}, {"capturedAt", 5}});
  ASSERT_FALSE(bad_at.ok());
  EXPECT_EQ(bad_at.error(),
            "invalid args `capturedAt` for command `capture_screenshot`: invalid type: integer `5`, expected "
            "a string");
  Reply bad_id = call("capture_screenshot", Json{{"blockId", "../x"}, {"capturedAt", "t"}});
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error(), "bad id");
  EXPECT_EQ(call("shot_remove", Json{{"blockId", "abc"}}).value(), Json(nullptr));

  write(shot("abc") / "thumb.jpg", "T");
  write(shot("abc") / "meta.json", R"({"block_id":"abc","captured_at":"t"})");
  EXPECT_EQ(call("shot_read", Json{{"blockId", "abc"}, {"kind", "thumb"}}).value(), Json("VA=="));
  EXPECT_EQ(call("shots_pending", Json::object()).value(),
            Json::parse(R"([{"block_id":"abc","captured_at":"t"}])"));
}
