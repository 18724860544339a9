// JPEG encoding with libjpeg-turbo: baseline JFIF, three YCbCr components at
// full resolution each (no chroma subsampling), the standard Huffman tables,
// and the standard quantisation tables scaled by the IJG quality rule.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/result.hpp"
#include "shots/bitmap.hpp"

namespace kelvane::shots {

inline constexpr int kImageQuality = 72;
inline constexpr int kThumbQuality = 70;

// The JPEG file's bytes, or the encoder's message.
Result<std::string> encode_jpeg(PixelsView pixels, int quality);

// The same for a picture handed over a row at a time: `row(y)` is asked for
// each row, top to bottom, and answers its first pixel. It may wait until the
// row has been made. The encoder is done with a row once it asks for the
// next, so the row's memory may then be used again.
Result<std::string> encode_jpeg(int width, int height, int quality,
                                const std::function<const std::uint8_t*(int)>& row);

}  // namespace kelvane::shots
