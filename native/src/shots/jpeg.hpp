// JPEG encoding with libjpeg-turbo: baseline JFIF, three YCbCr components at
// full resolution each (no chroma subsampling), the standard Huffman tables,
// and the standard quantisation tables scaled by the IJG quality rule.
#pragma once

#include <functional>
#include <string>

#include "lib/result.hpp"
#include "shots/bitmap.hpp"

namespace kelvane::shots {

inline constexpr int kImageQuality = 72;
inline constexpr int kThumbQuality = 70;

// The JPEG file's bytes, or the encoder's message. `before_row`, when given,
// is called with each row's index before the encoder reads that row, top to
// bottom: it may wait until the row has been made.
Result<std::string> encode_jpeg(PixelsView pixels, int quality,
                                const std::function<void(int)>& before_row = {});

}  // namespace kelvane::shots
