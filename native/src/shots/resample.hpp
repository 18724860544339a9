// Resizing pictures with a separable triangle (linear) filter.
//
// The picture is filtered first vertically, then horizontally, in single
// precision floating point; only the final values are rounded (halves away
// from zero) and clamped to 0..255. Along one axis, with r = source size /
// output size and s = max(1, r), output pixel j is centred on
// c = (j + 0.5) * r in source coordinates and source pixel i weighs
// max(0, 1 - |i + 0.5 - c| / s), the weights normalised to sum 1. Shrinking
// therefore averages every source pixel under the output pixel; enlarging
// interpolates linearly between neighbours. An axis whose size does not
// change is copied unchanged.
#pragma once

#include <memory>
#include <utility>

#include "shots/bitmap.hpp"

namespace kelvane::shots {

// Resizes `src` into `dst`, whose width and height are the output size. The
// two may not overlap. Sizes must be at least 1. Large pictures are done in
// bands of rows on a few threads; the call returns when all are done.
void resample(PixelsView src, MutablePixelsView dst);

// Resizes `src` into a new bitmap of the given size.
Bitmap resample(PixelsView src, int width, int height);

// One resize done a band of output rows at a time, so that its rows can be
// used (encoded) while later ones are still being made. The filter weights of
// both axes are worked out once, on construction. Bands may run on different
// threads at once; each call writes only its own rows of `dst`. `src` and
// `dst` must outlive the object.
class RowResampler {
 public:
  RowResampler(PixelsView src, MutablePixelsView dst);
  ~RowResampler();
  RowResampler(RowResampler&&) noexcept;
  RowResampler& operator=(RowResampler&&) noexcept;

  // Output rows [y0, y1), on the calling thread.
  void rows(int y0, int y1) const;

  // The source rows [first, end) that output row y reads. Both ends only
  // grow with y.
  std::pair<int, int> source_rows(int y) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The most source rows any output row reads when `in_size` rows are
// resized to `out_size`.
int max_source_rows(int in_size, int out_size);

namespace detail {
// The implementations: one value at a time, and vectorised for the CPU at
// hand. They must agree to the bit, on any number of threads; resample()
// picks the fastest available.
enum class Kernels { Scalar, Sse2, Avx2, Avx512 };
bool kernels_available(Kernels kernels);
void resample_using(Kernels kernels, PixelsView src, MutablePixelsView dst, int threads = 1);
}  // namespace detail

}  // namespace kelvane::shots
