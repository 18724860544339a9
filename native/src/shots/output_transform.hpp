// An output's picture as the member sees it. A compositor keeps a rotated or
// flipped output's pixels in the panel's own orientation; a capture turns
// them upright so that the composite shows the desktop as it looks.
#pragma once

#include "shots/bitmap.hpp"

namespace kelvane::shots {

// wl_output's transform values: a rotation counter-clockwise in quarter
// turns, after a flip around the vertical axis for the "flipped" ones.
enum class OutputTransform {
  Normal = 0,
  Rotate90 = 1,
  Rotate180 = 2,
  Rotate270 = 3,
  Flipped = 4,
  Flipped90 = 5,
  Flipped180 = 6,
  Flipped270 = 7,
};

// Whether the transform swaps the output's width and height.
bool swaps_axes(OutputTransform transform);

// The upright picture of an output's buffer taken under `transform`. Values
// outside the protocol's range leave the picture as it is.
Bitmap upright(Bitmap buffer, OutputTransform transform);

}  // namespace kelvane::shots
