// The triangle filter, computed one output row at a time: the vertical pass
// fills one row of floating-point sums, the horizontal pass turns that row
// into output pixels at once. Only one row of intermediate values exists, so
// resizing a composite of several 4K monitors stays within the cache.
//
// The vector kernels (SSE2, the x86-64 baseline) perform exactly the
// operations of the scalar ones, in the same order, lane by lane; no fused
// multiply-add is used. Both therefore give the same bytes, which the tests
// check.
#include "shots/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::shots {
namespace {

// Filter taps of one axis: for output pixel j, `count[j]` source pixels from
// `first[j]` with weights starting at weights[offset[j]].
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int> offset;
  std::vector<float> weights;
  int max_count = 0;
};

Taps make_taps(int in_size, int out_size) {
  Taps t;
  t.first.resize(out_size);
  t.count.resize(out_size);
  t.offset.resize(out_size);
  const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
  const float scale = std::max(1.0f, ratio);
  std::vector<float> w;
  for (int j = 0; j < out_size; ++j) {
    const float centre = (static_cast<float>(j) + 0.5f) * ratio;
    int left = static_cast<int>(std::floor(centre - scale));
    left = std::clamp(left, 0, in_size - 1);
    int right = static_cast<int>(std::ceil(centre + scale));
    right = std::clamp(right, left + 1, in_size);
    w.clear();
    float sum = 0.0f;
    for (int i = left; i < right; ++i) {
      const float d = std::fabs(static_cast<float>(i) + 0.5f - centre) / scale;
      const float weight = std::max(0.0f, 1.0f - d);
      w.push_back(weight);
      sum += weight;
    }
    if (sum > 0.0f) {
      for (float& x : w) x /= sum;
    } else {
      // Cannot happen for sizes >= 1 (the nearest pixel is always within
      // reach), but a zero sum must never divide.
      std::fill(w.begin(), w.end(), 0.0f);
      w[0] = 1.0f;
    }
    // Taps of weight zero add exactly nothing: leave them out.
    std::size_t lo = 0, hi = w.size();
    while (hi - lo > 1 && w[lo] == 0.0f) ++lo;
    while (hi - lo > 1 && w[hi - 1] == 0.0f) --hi;
    t.first[j] = left + static_cast<int>(lo);
    t.count[j] = static_cast<int>(hi - lo);
    t.offset[j] = static_cast<int>(t.weights.size());
    t.weights.insert(t.weights.end(), w.begin() + lo, w.begin() + hi);
    t.max_count = std::max(t.max_count, t.count[j]);
  }
  return t;
}

// Nearest integer, halves away from zero, after clamping to 0..255.
inline std::uint8_t to_byte(float v) {
  v = std::min(std::max(v, 0.0f), 255.0f);
  int t = static_cast<int>(v);
  if (v - static_cast<float>(t) >= 0.5f) ++t;
  return static_cast<std::uint8_t>(t);
}

struct ScalarKernels {
  // Columns [from, to) of the vertical pass.
  static void vertical_span(const std::uint8_t* const* rows, const float* w, int count, float* acc,
                            std::size_t from, std::size_t to) {
    for (std::size_t x = from; x < to; ++x) {
      float sum = 0.0f;
      for (int k = 0; k < count; ++k) sum = sum + w[k] * static_cast<float>(rows[k][x]);
      acc[x] = sum;
    }
  }
  static void vertical(const std::uint8_t* const* rows, const float* w, int count, float* acc, std::size_t n) {
    vertical_span(rows, w, count, acc, 0, n);
  }
  static void widen(const std::uint8_t* src, float* acc, std::size_t n) {
    for (std::size_t x = 0; x < n; ++x) acc[x] = static_cast<float>(src[x]);
  }
  static void narrow(const float* acc, std::uint8_t* dst, std::size_t n) {
    for (std::size_t x = 0; x < n; ++x) dst[x] = to_byte(acc[x]);
  }
  static void horizontal(const float* acc, const Taps& t, std::uint8_t* dst, int out_width) {
    for (int j = 0; j < out_width; ++j) {
      const float* w = &t.weights[t.offset[j]];
      const float* px = acc + static_cast<std::size_t>(t.first[j]) * kBytesPerPixel;
      for (int c = 0; c < kBytesPerPixel; ++c) {
        float sum = 0.0f;
        for (int k = 0; k < t.count[j]; ++k) sum = sum + w[k] * px[k * kBytesPerPixel + c];
        dst[j * kBytesPerPixel + c] = to_byte(sum);
      }
    }
  }
};

#if defined(__SSE2__)
struct Sse2Kernels {
  // Rounds four clamped values the way to_byte does.
  static __m128i round4(__m128 v) {
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    __m128i t = _mm_cvttps_epi32(v);
    __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
    __m128 up = _mm_cmpge_ps(frac, _mm_set1_ps(0.5f));
    return _mm_sub_epi32(t, _mm_castps_si128(up));  // the mask is -1 where rounding up
  }
  static __m128i pack16(__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  }

  static void vertical(const std::uint8_t* const* rows, const float* w, int count, float* acc, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16) {
      __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (int k = 0; k < count; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
        const __m128i lo = _mm_unpacklo_epi8(v, zero);
        const __m128i hi = _mm_unpackhi_epi8(v, zero);
        const __m128 wk = _mm_set1_ps(w[k]);
        a0 = _mm_add_ps(a0, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero))));
        a1 = _mm_add_ps(a1, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero))));
        a2 = _mm_add_ps(a2, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero))));
        a3 = _mm_add_ps(a3, _mm_mul_ps(wk, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero))));
      }
      _mm_storeu_ps(acc + x, a0);
      _mm_storeu_ps(acc + x + 4, a1);
      _mm_storeu_ps(acc + x + 8, a2);
      _mm_storeu_ps(acc + x + 12, a3);
    }
    ScalarKernels::vertical_span(rows, w, count, acc, x, n);
  }

  static void widen(const std::uint8_t* src, float* acc, std::size_t n) { ScalarKernels::widen(src, acc, n); }

  static void narrow(const float* acc, std::uint8_t* dst, std::size_t n) {
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16) {
      const __m128i packed = pack16(round4(_mm_loadu_ps(acc + x)), round4(_mm_loadu_ps(acc + x + 4)),
                                    round4(_mm_loadu_ps(acc + x + 8)), round4(_mm_loadu_ps(acc + x + 12)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), packed);
    }
    ScalarKernels::narrow(acc + x, dst + x, n - x);
  }

  // One pixel's four channels are one vector: each tap is one multiply-add.
  static __m128 pixel(const float* acc, const Taps& t, int j) {
    const float* w = &t.weights[t.offset[j]];
    const float* px = acc + static_cast<std::size_t>(t.first[j]) * kBytesPerPixel;
    __m128 sum = _mm_setzero_ps();
    for (int k = 0; k < t.count[j]; ++k) {
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(px + k * kBytesPerPixel)));
    }
    return sum;
  }

  static void horizontal(const float* acc, const Taps& t, std::uint8_t* dst, int out_width) {
    int j = 0;
    for (; j + 4 <= out_width; j += 4) {
      const __m128i packed = pack16(round4(pixel(acc, t, j)), round4(pixel(acc, t, j + 1)),
                                    round4(pixel(acc, t, j + 2)), round4(pixel(acc, t, j + 3)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * kBytesPerPixel), packed);
    }
    for (; j < out_width; ++j) {
      alignas(16) std::int32_t v[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(v), round4(pixel(acc, t, j)));
      for (int c = 0; c < kBytesPerPixel; ++c) dst[j * kBytesPerPixel + c] = static_cast<std::uint8_t>(v[c]);
    }
  }
};
using FastKernels = Sse2Kernels;
#else
using FastKernels = ScalarKernels;
#endif

template <class K>
void run(PixelsView src, MutablePixelsView dst) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return;
  const std::size_t src_row_bytes = static_cast<std::size_t>(src.width) * kBytesPerPixel;
  if (src.width == dst.width && src.height == dst.height) {
    for (int y = 0; y < dst.height; ++y) std::memcpy(dst.row(y), src.row(y), src_row_bytes);
    return;
  }
  const bool vertical = src.height != dst.height;
  const bool horizontal = src.width != dst.width;
  const Taps vt = vertical ? make_taps(src.height, dst.height) : Taps{};
  const Taps ht = horizontal ? make_taps(src.width, dst.width) : Taps{};

  std::vector<float> acc(src_row_bytes);
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(std::max(vt.max_count, 1)));
  for (int y = 0; y < dst.height; ++y) {
    if (vertical) {
      const int count = vt.count[y];
      for (int k = 0; k < count; ++k) rows[k] = src.row(vt.first[y] + k);
      K::vertical(rows.data(), &vt.weights[vt.offset[y]], count, acc.data(), src_row_bytes);
    } else {
      K::widen(src.row(y), acc.data(), src_row_bytes);
    }
    if (horizontal) {
      K::horizontal(acc.data(), ht, dst.row(y), dst.width);
    } else {
      K::narrow(acc.data(), dst.row(y), src_row_bytes);
    }
  }
}

}  // namespace

void resample(PixelsView src, MutablePixelsView dst) { run<FastKernels>(src, dst); }

Bitmap resample(PixelsView src, int width, int height) {
  Bitmap out(width, height);
  resample(src, out.mutable_view());
  return out;
}

namespace detail {
void resample_reference(PixelsView src, MutablePixelsView dst) { run<ScalarKernels>(src, dst); }
}  // namespace detail

}  // namespace kelvane::shots
