#include "shots/output_transform.hpp"

#include <cstring>

namespace kelvane::shots {

namespace {

int quarter_turns(OutputTransform transform) { return static_cast<int>(transform) & 3; }
bool flipped(OutputTransform transform) { return (static_cast<int>(transform) & 4) != 0; }

}  // namespace

bool swaps_axes(OutputTransform transform) { return (quarter_turns(transform) & 1) != 0; }

Bitmap upright(Bitmap buffer, OutputTransform transform) {
  const int value = static_cast<int>(transform);
  if (value <= 0 || value > 7 || buffer.empty()) return buffer;
  const int w = buffer.width();
  const int h = buffer.height();
  const int turns = quarter_turns(transform);
  const bool swap = swaps_axes(transform);
  const int width = swap ? h : w;
  const int height = swap ? w : h;
  Bitmap out(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < width; ++x) {
      // The compositor flipped first and rotated second: undo the rotation
      // of the upright point, then the flip.
      const int ux = flipped(transform) ? width - 1 - x : x;
      int sx = ux, sy = y;
      switch (turns) {
        case 1: sx = y, sy = h - 1 - ux; break;
        case 2: sx = w - 1 - ux, sy = h - 1 - y; break;
        case 3: sx = w - 1 - y, sy = ux; break;
        default: break;
      }
      std::memcpy(row + static_cast<std::size_t>(x) * kBytesPerPixel,
                  buffer.row(sy) + static_cast<std::size_t>(sx) * kBytesPerPixel, kBytesPerPixel);
    }
  }
  return out;
}

}  // namespace kelvane::shots
