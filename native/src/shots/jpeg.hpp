// JPEG encoding with libjpeg-turbo: baseline JFIF, three YCbCr components at
// full resolution each (no chroma subsampling), the standard Huffman tables,
// and the standard quantisation tables scaled by the IJG quality rule.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "shots/bitmap.hpp"

namespace kelvane::shots {

inline constexpr int kImageQuality = 72;
inline constexpr int kThumbQuality = 70;

// A JPEG file's bytes, kept in the memory the encoder wrote them to: a
// screenshot's are close to a megabyte, and copying them would cost fresh
// pages as well as the copy.
class JpegBytes {
 public:
  JpegBytes() = default;
  JpegBytes(unsigned char* data, std::size_t size) : data_(data), size_(size) {}  // takes a malloc'ed buffer

  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> data_;
  std::size_t size_ = 0;
};

// The JPEG file, or the encoder's message.
Result<JpegBytes> encode_jpeg(PixelsView pixels, int quality);

// The same for a picture handed over a row at a time: `row(y)` is asked for
// each row, top to bottom, and answers its first pixel. It may wait until the
// row has been made. The encoder is done with a row once it asks for the
// next, so the row's memory may then be used again.
Result<JpegBytes> encode_jpeg(int width, int height, int quality,
                              const std::function<const std::uint8_t*(int)>& row);

}  // namespace kelvane::shots
