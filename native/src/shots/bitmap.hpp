// Pixels in memory as the screen delivers them: 4 bytes per pixel in the
// order B, G, R, X. The fourth byte is padding and every pixel is opaque, so
// drawing one picture over another is a plain copy and encoders read the
// colour bytes only. Rows are `stride` bytes apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvane::shots {

inline constexpr int kBytesPerPixel = 4;

// Where row y of a view lies: `wrap` rows after `data` the rows start over
// at `data` (a ring of rows, holding only the latest of a taller picture);
// 0 means the picture's rows all exist at once.
inline std::size_t row_offset(int y, std::size_t stride, int wrap) {
  return static_cast<std::size_t>(wrap > 0 ? y % wrap : y) * stride;
}

// A read-only window onto pixels owned elsewhere.
struct PixelsView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  int wrap = 0;

  const std::uint8_t* row(int y) const { return data + row_offset(y, stride, wrap); }
};

// A writable window onto pixels owned elsewhere (a region of a canvas).
struct MutablePixelsView {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  int wrap = 0;

  std::uint8_t* row(int y) const { return data + row_offset(y, stride, wrap); }
  PixelsView view() const { return {data, width, height, stride, wrap}; }
};

// An owned picture with tightly packed rows. The buffer is left
// uninitialised on creation: every producer overwrites all of it.
class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(int width, int height)
      : width_(width > 0 && height > 0 ? width : 0),
        height_(width > 0 && height > 0 ? height : 0),
        pixels_(std::make_unique_for_overwrite<std::uint8_t[]>(size_bytes())) {}

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  std::size_t stride() const { return static_cast<std::size_t>(width_) * kBytesPerPixel; }
  std::size_t size_bytes() const { return stride() * static_cast<std::size_t>(height_); }

  std::uint8_t* data() { return pixels_.get(); }
  const std::uint8_t* data() const { return pixels_.get(); }
  std::uint8_t* row(int y) { return data() + static_cast<std::size_t>(y) * stride(); }
  const std::uint8_t* row(int y) const { return data() + static_cast<std::size_t>(y) * stride(); }

  PixelsView view() const { return {data(), width_, height_, stride()}; }
  MutablePixelsView mutable_view() { return {data(), width_, height_, stride()}; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<std::uint8_t[]> pixels_;
};

}  // namespace kelvane::shots
