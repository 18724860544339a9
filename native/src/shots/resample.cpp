// The triangle filter, computed one output row at a time: the vertical pass
// fills one row of floating-point sums, the horizontal pass turns that row
// into output pixels at once. Only one row of intermediate values exists, so
// resizing a composite of several 4K monitors stays within the cache.
//
// The vector kernels (SSE2, the x86-64 baseline, and AVX2 where the CPU has
// it) perform exactly the operations of the scalar ones, lane by lane: the
// same products, summed in the same order, with no fused multiply-add. For
// the horizontal pass every output pixel gets the same number of taps, the
// extra ones of weight zero; a zero tap adds exactly +0 to a sum that is
// never negative, so the padding changes no bit. The tests compare every
// kernel with a plain reference.
//
// Rows whose weights are all multiples of a power of two (halving a 4K
// monitor, the thumbnail's quartering) are computed in 16-bit integers
// instead: there the float sums are exact, so the integers give the same
// bytes for a fraction of the work (see ExactTaps).
//
// The file is longer than most on purpose: the kernels of every instruction
// set must agree to the bit, and they stay side by side with the scalar
// ones they are checked against.
#include "shots/resample.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

// Horizontal taps for the vector kernels: `count` taps for every output
// pixel (zero weights before or after the real ones, the window moved left
// where it would pass the row's end), each weight repeated for the four
// bytes of a pixel, four output pixels side by side:
// w16[((j / 4) * count + k) * 16 + (j % 4) * 4 + c]. One pixel's weights for
// a tap are 4 floats, a pair's (j even) 8 and a group of four's 16, each
// contiguous. `fits4` says whether every group of four output pixels reads
// source pixels less than 8 apart at each tap (first[j + 3] - first[j] <= 7),
// which lets a 16-float register fetch a whole group's pixels from two.
// When it does, idx16 holds each group's permutation: for lane g * 4 + c,
// (first[j + g] - first[j]) * 4 + c.
struct RowTaps {
  int count = 0;
  std::vector<int> first;
  std::vector<float> w16;
  bool fits4 = false;
  std::vector<std::int32_t> idx16;
};

RowTaps pad_taps(const Taps& t, int in_size) {
  RowTaps r;
  const int out_size = static_cast<int>(t.first.size());
  r.count = t.max_count;
  r.first.resize(out_size);
  const std::size_t groups = (static_cast<std::size_t>(out_size) + 3) / 4;
  r.w16.assign(groups * r.count * 16, 0.0f);
  for (int j = 0; j < out_size; ++j) {
    const int first = std::min(t.first[j], in_size - r.count);
    r.first[j] = first;
    for (int k = 0; k < t.count[j]; ++k) {
      const float w = t.weights[t.offset[j] + k];
      const int slot = t.first[j] - first + k;
      float* to = &r.w16[((static_cast<std::size_t>(j) / 4) * r.count + slot) * 16 + (j % 4) * 4];
      std::fill(to, to + 4, w);
    }
  }
  r.fits4 = true;
  for (int j = 0; j + 4 <= out_size; j += 4) r.fits4 = r.fits4 && r.first[j + 3] - r.first[j] <= 7;
  if (r.fits4) {
    r.idx16.resize(static_cast<std::size_t>(out_size / 4) * 16);
    for (int j = 0; j < out_size / 4 * 4; ++j)
      for (int c = 0; c < 4; ++c) r.idx16[static_cast<std::size_t>(j) * 4 + c] = (r.first[j] - r.first[j / 4 * 4]) * 4 + c;
  }
  return r;
}

// The exact form of one axis. A weight that is a multiple of 1/2^shift (as
// the weights of halving, quartering or doubling are: 1/8 and 3/8 for
// halving) times a pixel value is a float without rounding, and so are the
// sums of such products while they stay below 2^24. Where every weight of an
// output pixel is such a multiple, the float filter computes the exact
// rational value, which integers compute too, far faster: m = weight *
// 2^shift. `exact[j]` marks those pixels; the others keep the float sums.
// Taps are padded with zero weights to `count` per pixel; `first` is not
// moved at the row's end (the integer rows are padded instead) and is
// padded to whole groups of 8 with its last value.
struct ExactTaps {
  int shift = 0;
  int count = 0;
  std::vector<int> first;
  std::vector<std::uint8_t> exact;
  std::vector<int> sum;             // of each pixel's m
  std::vector<std::uint16_t> m;     // m[j * count + k]
  int exact_pixels = 0;
};

// The smallest s <= 8 with w a multiple of 1/2^s, or -1. Read off the
// float's own digits: w = mantissa * 2^(exponent - 24) with a 24-bit integer
// mantissa, whose trailing zero bits lower the s needed.
int dyadic_shift(float w) {
  if (w == 0.0f) return 0;
  int exponent = 0;
  const float fraction = std::frexp(std::fabs(w), &exponent);  // in [0.5, 1)
  const auto mantissa = static_cast<std::uint32_t>(std::ldexp(fraction, 24));
  const int s = std::max(0, 24 - exponent - std::countr_zero(mantissa));
  return s <= 8 ? s : -1;
}

ExactTaps exact_taps(const Taps& t) {
  ExactTaps e;
  const int out_size = static_cast<int>(t.first.size());
  std::vector<int> shifts(out_size, -1);
  for (int j = 0; j < out_size; ++j) {
    int s = 0;
    for (int k = 0; k < t.count[j] && s >= 0; ++k) {
      const int ws = dyadic_shift(t.weights[t.offset[j] + k]);
      s = ws < 0 ? -1 : std::max(s, ws);
    }
    shifts[j] = s;
    e.shift = std::max(e.shift, s);
  }
  e.count = t.max_count;
  const std::size_t padded = (static_cast<std::size_t>(out_size) + 7) / 8 * 8;
  e.first.assign(padded, t.first[out_size - 1]);
  std::copy(t.first.begin(), t.first.end(), e.first.begin());
  e.exact.assign(out_size, 0);
  e.sum.assign(out_size, 0);
  e.m.assign(static_cast<std::size_t>(out_size) * e.count, 0);
  for (int j = 0; j < out_size; ++j) {
    if (shifts[j] < 0) continue;
    int sum = 0;
    for (int k = 0; k < t.count[j]; ++k) {
      const int m = static_cast<int>(std::ldexp(static_cast<double>(t.weights[t.offset[j] + k]), e.shift));
      e.m[static_cast<std::size_t>(j) * e.count + k] = static_cast<std::uint16_t>(m);
      sum += m;
    }
    // 255 * sum must fit the 16-bit integer rows.
    if (sum > 256) continue;
    e.sum[j] = sum;
    e.exact[j] = 1;
    ++e.exact_pixels;
  }
  return e;
}

// The horizontal exact taps laid out for the vector kernels: eight output
// pixels side by side, each weight repeated for the four values of a pixel:
// n[((j / 8) * count + k) * 32 + (j % 8) * 4 + c]; zero for pixels that are
// not exact. `fits8` and `fits4` say whether each group of eight (four) output
// pixels reads source pixels less than 16 (8) apart at each tap.
struct ExactRowTaps {
  bool enabled = false;  // whether the integer rows use these
  int shift = 0;         // of the whole filter: the vertical's plus the horizontal's
  std::vector<std::uint16_t> n;
  bool fits8 = false, fits4 = false;
};

ExactRowTaps exact_row_taps(const ExactTaps& e, int out_size) {
  ExactRowTaps r;
  const std::size_t groups = (static_cast<std::size_t>(out_size) + 7) / 8;
  r.n.assign(groups * e.count * 32, 0);
  for (int j = 0; j < out_size; ++j) {
    if (!e.exact[j]) continue;
    for (int k = 0; k < e.count; ++k) {
      std::uint16_t* to = &r.n[((static_cast<std::size_t>(j) / 8) * e.count + k) * 32 + (j % 8) * 4];
      std::fill(to, to + 4, e.m[static_cast<std::size_t>(j) * e.count + k]);
    }
  }
  r.fits8 = r.fits4 = true;
  for (int j = 0; j < out_size; j += 8) r.fits8 = r.fits8 && e.first[j + 7] - e.first[j] <= 15;
  for (int j = 0; j < out_size; j += 4) r.fits4 = r.fits4 && e.first[j + 3] - e.first[j] <= 7;
  return r;
}

// Values of a 16-bit integer row are exact sums scaled by 2^shift; the
// float filter would round value / 2^shift to the nearest byte, halves up.
inline std::uint8_t exact_to_byte(std::uint32_t value, int shift) {
  const std::uint32_t half = shift > 0 ? 1u << (shift - 1) : 0u;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>((value + half) >> shift, 255));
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
  // The reference: unpadded taps, one channel at a time.
  static void horizontal(const float* acc, const Taps& t, const RowTaps&, std::uint8_t* dst, int out_width) {
    for (int j = 0; j < out_width; ++j) horizontal_pixel(acc, t, dst, j);
  }
  static void horizontal_pixel(const float* acc, const Taps& t, std::uint8_t* dst, int j) {
    const float* w = &t.weights[t.offset[j]];
    const float* px = acc + static_cast<std::size_t>(t.first[j]) * kBytesPerPixel;
    for (int c = 0; c < kBytesPerPixel; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < t.count[j]; ++k) sum = sum + w[k] * px[k * kBytesPerPixel + c];
      dst[j * kBytesPerPixel + c] = to_byte(sum);
    }
  }

  // The exact (integer) rows. Columns [from, to) of the vertical pass.
  static void vertical_exact_span(const std::uint8_t* const* rows, const std::uint16_t* m, int count,
                                  std::uint16_t* v, std::size_t from, std::size_t to) {
    for (std::size_t x = from; x < to; ++x) {
      unsigned sum = 0;
      for (int k = 0; k < count; ++k) sum += m[k] * unsigned{rows[k][x]};
      v[x] = static_cast<std::uint16_t>(sum);
    }
  }
  static void vertical_exact(const std::uint8_t* const* rows, const std::uint16_t* m, int count, std::uint16_t* v,
                             std::size_t n) {
    vertical_exact_span(rows, m, count, v, 0, n);
  }
  static void narrow_exact(const std::uint16_t* v, int shift, std::uint8_t* dst, std::size_t n) {
    for (std::size_t x = 0; x < n; ++x) dst[x] = exact_to_byte(v[x], shift);
  }
  // The exact values as the floats the float filter holds: v / 2^shift.
  static void exact_to_float(const std::uint16_t* v, float scale, float* acc, std::size_t n) {
    for (std::size_t x = 0; x < n; ++x) acc[x] = static_cast<float>(v[x]) * scale;
  }
  // Output pixels [j, out_width); pixels that are not exact get a meaningless
  // value, for the caller to overwrite.
  static void horizontal_exact_from(const std::uint16_t* v, const ExactTaps& e, const ExactRowTaps& r,
                                    std::uint8_t* dst, int j, int out_width) {
    for (; j < out_width; ++j) {
      const std::uint16_t* px = v + static_cast<std::size_t>(e.first[j]) * kBytesPerPixel;
      const std::uint16_t* n = &r.n[(static_cast<std::size_t>(j) / 8) * e.count * 32 + (j % 8) * 4];
      for (int c = 0; c < kBytesPerPixel; ++c) {
        unsigned sum = 0;
        for (int k = 0; k < e.count; ++k) sum += n[k * 32 + c] * unsigned{px[k * kBytesPerPixel + c]};
        dst[j * kBytesPerPixel + c] = exact_to_byte(sum, r.shift);
      }
    }
  }
  static void horizontal_exact(const std::uint16_t* v, const ExactTaps& e, const ExactRowTaps& r, std::uint8_t* dst,
                               int out_width) {
    horizontal_exact_from(v, e, r, dst, 0, out_width);
  }
};

#if defined(__SSE2__)
struct Sse2Kernels {
  // Rounds four values the way to_byte does.
  static __m128i round4(__m128 v) {
    v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    const __m128i t = _mm_cvttps_epi32(v);
    const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
    const __m128 up = _mm_cmpge_ps(frac, _mm_set1_ps(0.5f));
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
  static __m128 pixel(const float* acc, const RowTaps& r, int j) {
    const float* px = acc + static_cast<std::size_t>(r.first[j]) * kBytesPerPixel;
    const float* w = &r.w16[(static_cast<std::size_t>(j) / 4) * r.count * 16 + (j % 4) * 4];
    __m128 sum = _mm_setzero_ps();
    for (int k = 0; k < r.count; ++k) {
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(w + 16 * k), _mm_loadu_ps(px + 4 * k)));
    }
    return sum;
  }

  static void store_pixel(__m128 sum, std::uint8_t* dst) {
    const __m128i v = round4(sum);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
    const int bytes = _mm_cvtsi128_si32(packed);
    std::memcpy(dst, &bytes, 4);
  }

  static void horizontal(const float* acc, const Taps&, const RowTaps& r, std::uint8_t* dst, int out_width) {
    horizontal_from(acc, r, dst, 0, out_width);
  }

  // Output pixels [j, out_width) of the row.
  static void horizontal_from(const float* acc, const RowTaps& r, std::uint8_t* dst, int j, int out_width) {
    for (; j + 4 <= out_width; j += 4) {
      const __m128i packed = pack16(round4(pixel(acc, r, j)), round4(pixel(acc, r, j + 1)),
                                    round4(pixel(acc, r, j + 2)), round4(pixel(acc, r, j + 3)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * kBytesPerPixel), packed);
    }
    for (; j < out_width; ++j) store_pixel(pixel(acc, r, j), dst + j * kBytesPerPixel);
  }

  static void vertical_exact(const std::uint8_t* const* rows, const std::uint16_t* m, int count, std::uint16_t* v,
                             std::size_t n) {
    ScalarKernels::vertical_exact(rows, m, count, v, n);
  }
  static void narrow_exact(const std::uint16_t* v, int shift, std::uint8_t* dst, std::size_t n) {
    ScalarKernels::narrow_exact(v, shift, dst, n);
  }
  static void exact_to_float(const std::uint16_t* v, float scale, float* acc, std::size_t n) {
    ScalarKernels::exact_to_float(v, scale, acc, n);
  }
  static void horizontal_exact(const std::uint16_t* v, const ExactTaps& e, const ExactRowTaps& r, std::uint8_t* dst,
                               int out_width) {
    ScalarKernels::horizontal_exact(v, e, r, dst, out_width);
  }
};
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The vertical passes read a few source rows side by side, each a new
// stream from memory for every output row or two, faster than the
// hardware's prefetcher ramps up on them: they ask for the bytes 2 KiB
// ahead themselves (a prefetch never faults, past a row's end included).
constexpr std::size_t kPrefetchAhead = 2048;

// AVX2 widens bytes to floats in one instruction and holds eight floats per
// register: the vertical pass does eight columns per step, the horizontal
// pass two output pixels.
#define KELVANE_AVX2 __attribute__((target("avx2")))
struct Avx2Kernels {
  KELVANE_AVX2 static __m256 load8(const std::uint8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }

  KELVANE_AVX2 static void vertical(const std::uint8_t* const* rows, const float* w, int count, float* acc,
                                    std::size_t n) {
    vertical_from(rows, w, count, acc, 0, n);
  }

  // Columns [x, n) of the vertical pass.
  KELVANE_AVX2 static void vertical_from(const std::uint8_t* const* rows, const float* w, int count, float* acc,
                                         std::size_t x, std::size_t n) {
    for (; x + 32 <= n; x += 32) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (int k = 0; k < count; ++k) {
        const std::uint8_t* p = rows[k] + x;
        _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
        const __m256 wk = _mm256_set1_ps(w[k]);
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, load8(p)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, load8(p + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, load8(p + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, load8(p + 24)));
      }
      _mm256_storeu_ps(acc + x, a0);
      _mm256_storeu_ps(acc + x + 8, a1);
      _mm256_storeu_ps(acc + x + 16, a2);
      _mm256_storeu_ps(acc + x + 24, a3);
    }
    for (; x + 8 <= n; x += 8) {
      __m256 a = _mm256_setzero_ps();
      for (int k = 0; k < count; ++k) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(w[k]), load8(rows[k] + x)));
      _mm256_storeu_ps(acc + x, a);
    }
    ScalarKernels::vertical_span(rows, w, count, acc, x, n);
  }

  // Output pixels 2p and 2p + 1 in one register, each half summing its own
  // taps in order.
  KELVANE_AVX2 static __m256 pair(const float* acc, const RowTaps& r, int p) {
    const float* a = acc + static_cast<std::size_t>(r.first[2 * p]) * kBytesPerPixel;
    const float* b = acc + static_cast<std::size_t>(r.first[2 * p + 1]) * kBytesPerPixel;
    const float* w = &r.w16[(static_cast<std::size_t>(p) / 2) * r.count * 16 + (p % 2) * 8];
    __m256 sum = _mm256_setzero_ps();
    for (int k = 0; k < r.count; ++k) {
      const __m256 px = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + 4 * k)), _mm_loadu_ps(b + 4 * k), 1);
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(w + 16 * k), px));
    }
    return sum;
  }

  KELVANE_AVX2 static void horizontal(const float* acc, const Taps&, const RowTaps& r, std::uint8_t* dst,
                                      int out_width) {
    int j = 0;
    for (; j + 4 <= out_width; j += 4) {
      const __m256 s01 = pair(acc, r, j / 2);
      const __m256 s23 = pair(acc, r, j / 2 + 1);
      const __m128i packed = Sse2Kernels::pack16(
          Sse2Kernels::round4(_mm256_castps256_ps128(s01)), Sse2Kernels::round4(_mm256_extractf128_ps(s01, 1)),
          Sse2Kernels::round4(_mm256_castps256_ps128(s23)), Sse2Kernels::round4(_mm256_extractf128_ps(s23, 1)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * kBytesPerPixel), packed);
    }
    Sse2Kernels::horizontal_from(acc, r, dst, j, out_width);  // the last zero to three pixels
  }

  KELVANE_AVX2 static void widen(const std::uint8_t* src, float* acc, std::size_t n) {
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) _mm256_storeu_ps(acc + x, load8(src + x));
    ScalarKernels::widen(src + x, acc + x, n - x);
  }
  static void narrow(const float* acc, std::uint8_t* dst, std::size_t n) { Sse2Kernels::narrow(acc, dst, n); }

  // The exact rows: sixteen 16-bit sums per register.
  KELVANE_AVX2 static void vertical_exact(const std::uint8_t* const* rows, const std::uint16_t* m, int count,
                                          std::uint16_t* v, std::size_t n) {
    vertical_exact_from(rows, m, count, v, 0, n);
  }
  KELVANE_AVX2 static void vertical_exact_from(const std::uint8_t* const* rows, const std::uint16_t* m, int count,
                                               std::uint16_t* v, std::size_t x, std::size_t n) {
    for (; x + 32 <= n; x += 32) {
      __m256i a0 = _mm256_setzero_si256(), a1 = a0;
      for (int k = 0; k < count; ++k) {
        const std::uint8_t* p = rows[k] + x;
        _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
        const __m256i mk = _mm256_set1_epi16(static_cast<short>(m[k]));
        a0 = _mm256_add_epi16(a0, _mm256_mullo_epi16(mk, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
        a1 = _mm256_add_epi16(a1, _mm256_mullo_epi16(mk, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)))));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x), a0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x + 16), a1);
    }
    ScalarKernels::vertical_exact_span(rows, m, count, v, x, n);
  }
  KELVANE_AVX2 static void exact_to_float(const std::uint16_t* v, float scale, float* acc, std::size_t n) {
    const __m256 s = _mm256_set1_ps(scale);
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
      const __m256i i = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)));
      _mm256_storeu_ps(acc + x, _mm256_mul_ps(_mm256_cvtepi32_ps(i), s));
    }
    ScalarKernels::exact_to_float(v + x, scale, acc + x, n - x);
  }
  KELVANE_AVX2 static void narrow_exact(const std::uint16_t* v, int shift, std::uint8_t* dst, std::size_t n) {
    const __m256i half = _mm256_set1_epi16(static_cast<short>(shift > 0 ? 1 << (shift - 1) : 0));
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m256i max = _mm256_set1_epi16(255);
    std::size_t x = 0;
    for (; x + 32 <= n; x += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x + 16));
      const __m256i ra = _mm256_min_epu16(_mm256_srl_epi16(_mm256_add_epi16(a, half), count), max);
      const __m256i rb = _mm256_min_epu16(_mm256_srl_epi16(_mm256_add_epi16(b, half), count), max);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(ra, rb), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), packed);
    }
    ScalarKernels::narrow_exact(v + x, shift, dst + x, n - x);
  }

  // Four output pixels per register: at each tap, the group's source pixels
  // lie within eight from the first one's, two registers that a permutation
  // and a blend pick the four from.
  KELVANE_AVX2 static void horizontal_exact(const std::uint16_t* v, const ExactTaps& e, const ExactRowTaps& r,
                                            std::uint8_t* dst, int out_width) {
    if (!r.fits4) return ScalarKernels::horizontal_exact(v, e, r, dst, out_width);
    const __m256i half = _mm256_set1_epi16(static_cast<short>(r.shift > 0 ? 1 << (r.shift - 1) : 0));
    const __m128i shift = _mm_cvtsi32_si128(r.shift);
    const __m256i pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i halves = _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1);
    int j = 0;
    for (; j + 4 <= out_width; j += 4) {
      const int base = e.first[j];
      const __m128i d4 = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&e.first[j])), _mm_set1_epi32(base));
      const __m256i d = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(d4), pairs);
      const __m256i idx = _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(d, _mm256_set1_epi32(3)), 1), halves);
      const __m256i upper = _mm256_cmpgt_epi32(d, _mm256_set1_epi32(3));
      const std::uint16_t* px = v + static_cast<std::size_t>(base) * kBytesPerPixel;
      const std::uint16_t* n = &r.n[(static_cast<std::size_t>(j) / 8) * e.count * 32 + (j % 8) * 4];
      __m256i sum = _mm256_setzero_si256();
      for (int k = 0; k < e.count; ++k) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * k));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(px + 4 * k + 16));
        const __m256i p = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lo, idx), _mm256_permutevar8x32_epi32(hi, idx), upper);
        sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n + 32 * k))));
      }
      __m256i out = _mm256_srl_epi16(_mm256_add_epi16(sum, half), shift);
      out = _mm256_min_epu16(out, _mm256_set1_epi16(255));
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(out, out), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * kBytesPerPixel), _mm256_castsi256_si128(packed));
    }
    ScalarKernels::horizontal_exact_from(v, e, r, dst, j, out_width);
  }
};

// AVX-512 doubles the vertical pass's width again: sixteen columns per
// register. The horizontal pass does four output pixels per register where
// each group of four reads source pixels less than eight apart (shrinking by
// up to about 2:1), picking them from two registers with one permutation;
// wider spreads keep the AVX2 pixel pairs. The exact rows hold 32 sums per
// register.
#define KELVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx2")))
struct Avx512Kernels {
  // The zero-masked conversions with every lane selected are the plain
  // ones; GCC 12 warns about the undefined source of the unmasked forms.
  static constexpr __mmask16 kAll = 0xFFFF;
  KELVANE_AVX512 static __m512 load16(const std::uint8_t* p) {
    return _mm512_maskz_cvtepi32_ps(
        kAll, _mm512_maskz_cvtepu8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }

  KELVANE_AVX512 static void vertical(const std::uint8_t* const* rows, const float* w, int count, float* acc,
                                      std::size_t n) {
    std::size_t x = 0;
    for (; x + 64 <= n; x += 64) {
      __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (int k = 0; k < count; ++k) {
        const std::uint8_t* p = rows[k] + x;
        _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
        const __m512 wk = _mm512_set1_ps(w[k]);
        a0 = _mm512_add_ps(a0, _mm512_mul_ps(wk, load16(p)));
        a1 = _mm512_add_ps(a1, _mm512_mul_ps(wk, load16(p + 16)));
        a2 = _mm512_add_ps(a2, _mm512_mul_ps(wk, load16(p + 32)));
        a3 = _mm512_add_ps(a3, _mm512_mul_ps(wk, load16(p + 48)));
      }
      _mm512_storeu_ps(acc + x, a0);
      _mm512_storeu_ps(acc + x + 16, a1);
      _mm512_storeu_ps(acc + x + 32, a2);
      _mm512_storeu_ps(acc + x + 48, a3);
    }
    Avx2Kernels::vertical_from(rows, w, count, acc, x, n);
  }

  // Sixteen values rounded the way to_byte does, as bytes.
  // Above 255 the truncation and rounding give at least 255, which the
  // unsigned saturation of the narrowing turns into 255: the clamp's result.
  KELVANE_AVX512 static __m128i round16(__m512 v) {
    v = _mm512_maskz_max_ps(kAll, v, _mm512_setzero_ps());
    const __m512i t = _mm512_maskz_cvttps_epi32(kAll, v);
    const __m512 frac = _mm512_sub_ps(v, _mm512_maskz_cvtepi32_ps(kAll, t));
    const __mmask16 up = _mm512_cmp_ps_mask(frac, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
    return _mm512_maskz_cvtusepi32_epi8(kAll, _mm512_mask_add_epi32(t, up, t, _mm512_set1_epi32(1)));
  }

  // Four output pixels of `Count` taps each (any count when 0).
  template <int Count>
  KELVANE_AVX512 static __m512 group(const float* acc, const RowTaps& r, int j) {
    const __m512i idx = _mm512_loadu_si512(&r.idx16[static_cast<std::size_t>(j) * 4]);
    const float* px = acc + static_cast<std::size_t>(r.first[j]) * kBytesPerPixel;
    const float* w = &r.w16[(static_cast<std::size_t>(j) / 4) * r.count * 16];
    const int count = Count > 0 ? Count : r.count;
    __m512 sum = _mm512_setzero_ps();
    for (int k = 0; k < count; ++k) {
      const __m512 p = _mm512_permutex2var_ps(_mm512_loadu_ps(px + 4 * k), idx, _mm512_loadu_ps(px + 4 * k + 16));
      sum = _mm512_add_ps(sum, _mm512_mul_ps(_mm512_loadu_ps(w + 16 * k), p));
    }
    return sum;
  }

  template <int Count>
  KELVANE_AVX512 static int horizontal_groups(const float* acc, const RowTaps& r, std::uint8_t* dst, int out_width) {
    int j = 0;
    for (; j + 4 <= out_width; j += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * kBytesPerPixel), round16(group<Count>(acc, r, j)));
    return j;
  }

  // The acc row must have 8 readable pixels past its end. The usual tap
  // counts get a loop the compiler unrolls.
  KELVANE_AVX512 static void horizontal(const float* acc, const Taps& t, const RowTaps& r, std::uint8_t* dst,
                                        int out_width) {
    if (!r.fits4) return Avx2Kernels::horizontal(acc, t, r, dst, out_width);
    const int j = r.count == 2   ? horizontal_groups<2>(acc, r, dst, out_width)
                  : r.count == 3 ? horizontal_groups<3>(acc, r, dst, out_width)
                  : r.count == 4 ? horizontal_groups<4>(acc, r, dst, out_width)
                                 : horizontal_groups<0>(acc, r, dst, out_width);
    Sse2Kernels::horizontal_from(acc, r, dst, j, out_width);  // the last zero to three pixels
  }
  static void widen(const std::uint8_t* src, float* acc, std::size_t n) { Avx2Kernels::widen(src, acc, n); }
  static void narrow(const float* acc, std::uint8_t* dst, std::size_t n) { Sse2Kernels::narrow(acc, dst, n); }

  KELVANE_AVX512 static void vertical_exact(const std::uint8_t* const* rows, const std::uint16_t* m, int count,
                                            std::uint16_t* v, std::size_t n) {
    std::size_t x = 0;
    for (; x + 64 <= n; x += 64) {
      __m512i a0 = _mm512_setzero_si512(), a1 = a0;
      for (int k = 0; k < count; ++k) {
        const std::uint8_t* p = rows[k] + x;
        _mm_prefetch(reinterpret_cast<const char*>(p + kPrefetchAhead), _MM_HINT_T0);
        const __m512i mk = _mm512_set1_epi16(static_cast<short>(m[k]));
        a0 = _mm512_add_epi16(a0, _mm512_mullo_epi16(mk, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))));
        a1 = _mm512_add_epi16(a1, _mm512_mullo_epi16(mk, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)))));
      }
      _mm512_storeu_si512(v + x, a0);
      _mm512_storeu_si512(v + x + 32, a1);
    }
    Avx2Kernels::vertical_exact_from(rows, m, count, v, x, n);
  }
  static void exact_to_float(const std::uint16_t* v, float scale, float* acc, std::size_t n) {
    Avx2Kernels::exact_to_float(v, scale, acc, n);
  }
  static void narrow_exact(const std::uint16_t* v, int shift, std::uint8_t* dst, std::size_t n) {
    Avx2Kernels::narrow_exact(v, shift, dst, n);
  }

  // Eight output pixels per register, picked at each tap from sixteen
  // source pixels by one permutation of 64-bit pixels. The v row must have
  // 16 + count readable pixels past its end.
  KELVANE_AVX512 static void horizontal_exact(const std::uint16_t* v, const ExactTaps& e, const ExactRowTaps& r,
                                              std::uint8_t* dst, int out_width) {
    if (!r.fits8) return Avx2Kernels::horizontal_exact(v, e, r, dst, out_width);
    const __m512i half = _mm512_set1_epi16(static_cast<short>(r.shift > 0 ? 1 << (r.shift - 1) : 0));
    const __m128i shift = _mm_cvtsi32_si128(r.shift);
    int j = 0;
    for (; j + 8 <= out_width; j += 8) {
      const int base = e.first[j];
      const __m512i idx = _mm512_maskz_cvtepi32_epi64(
          0xFF,
          _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&e.first[j])), _mm256_set1_epi32(base)));
      const std::uint16_t* px = v + static_cast<std::size_t>(base) * kBytesPerPixel;
      const std::uint16_t* n = &r.n[(static_cast<std::size_t>(j) / 8) * e.count * 32];
      __m512i sum = _mm512_setzero_si512();
      for (int k = 0; k < e.count; ++k) {
        const __m512i p = _mm512_permutex2var_epi64(_mm512_loadu_si512(px + 4 * k), idx, _mm512_loadu_si512(px + 4 * k + 32));
        sum = _mm512_add_epi16(sum, _mm512_mullo_epi16(p, _mm512_loadu_si512(n + 32 * k)));
      }
      const __m256i bytes = _mm512_maskz_cvtusepi16_epi8(
          0xFFFFFFFF,_mm512_srl_epi16(_mm512_add_epi16(sum, half), shift));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + j * kBytesPerPixel), bytes);
    }
    ScalarKernels::horizontal_exact_from(v, e, r, dst, j, out_width);
  }
};
#endif

// Everything about one resize that does not depend on the output row.
struct Plan {
  bool vertical = false;
  bool horizontal = false;
  Taps vt, ht;
  RowTaps rt;
  // The exact rows: those whose vertical weights are exact (every row when
  // the height does not change and the horizontal pass has exact pixels).
  ExactTaps ve, he;
  ExactRowTaps hr;
  std::vector<int> inexact;  // output pixels of exact rows that need the float sums
  float exact_scale = 1.0f;  // 1 / 2^(the vertical shift): the float value of a row's integer
};

bool exact_row(const Plan& p, int y) { return p.vertical ? p.ve.exact[y] != 0 : p.hr.enabled; }

// The exact horizontal pass is worth it when the row's values fit 16 bits
// throughout and few pixels (the edges') need the float sums instead.
void plan_exact_rows(Plan& p, int out_width) {
  int vertical_shift = 0, vertical_sum = 1;
  if (p.vertical) {
    if (p.ve.exact_pixels == 0) return;
    vertical_shift = p.ve.shift;
    vertical_sum = *std::max_element(p.ve.sum.begin(), p.ve.sum.end());
    p.exact_scale = std::ldexp(1.0f, -vertical_shift);
  }
  if (!p.horizontal || p.he.exact_pixels == 0 || out_width - p.he.exact_pixels > 16) return;
  const int shift = vertical_shift + p.he.shift;
  const long long half = shift > 0 ? 1LL << (shift - 1) : 0;
  const int horizontal_sum = *std::max_element(p.he.sum.begin(), p.he.sum.end());
  if (255LL * vertical_sum * horizontal_sum + half > 65535) return;
  p.hr = exact_row_taps(p.he, out_width);
  p.hr.shift = shift;
  p.hr.enabled = true;
  for (int j = 0; j < out_width; ++j)
    if (!p.he.exact[j]) p.inexact.push_back(j);
}

Plan make_plan(PixelsView src, MutablePixelsView dst) {
  Plan p;
  p.vertical = src.height != dst.height;
  p.horizontal = src.width != dst.width;
  if (p.vertical) {
    p.vt = make_taps(src.height, dst.height);
    p.ve = exact_taps(p.vt);
  }
  if (p.horizontal) {
    p.ht = make_taps(src.width, dst.width);
    p.rt = pad_taps(p.ht, src.width);
    p.he = exact_taps(p.ht);
  }
  plan_exact_rows(p, dst.width);
  return p;
}

// The float sums of pixel j from an exact row, the way the float filter
// computes them from its own (equal) row of floats.
void inexact_pixel(const std::uint16_t* v, float scale, const Taps& t, std::uint8_t* dst, int j) {
  const float* w = &t.weights[t.offset[j]];
  const std::uint16_t* px = v + static_cast<std::size_t>(t.first[j]) * kBytesPerPixel;
  for (int c = 0; c < kBytesPerPixel; ++c) {
    float sum = 0.0f;
    for (int k = 0; k < t.count[j]; ++k) sum = sum + w[k] * (static_cast<float>(px[k * kBytesPerPixel + c]) * scale);
    dst[j * kBytesPerPixel + c] = to_byte(sum);
  }
}

// Output rows [y0, y1). Rows depend only on the plan and the source, so
// bands of rows can run on different threads.
template <class K>
void run_rows(PixelsView src, MutablePixelsView dst, const Plan& plan, int y0, int y1) {
  const std::size_t src_row_bytes = static_cast<std::size_t>(src.width) * kBytesPerPixel;
  if (!plan.vertical && !plan.horizontal) {
    for (int y = y0; y < y1; ++y) std::memcpy(dst.row(y), src.row(y), src_row_bytes);
    return;
  }
  // One row of float sums and one of exact integer sums, each with room for
  // the vector kernels' reads past the row's end; left uninitialised but for
  // that padding, which the kernels multiply by zero or do not use.
  const std::size_t acc_pad = 8 * kBytesPerPixel;
  const std::size_t v_pad = static_cast<std::size_t>(16 + std::max(plan.he.count, 1)) * kBytesPerPixel;
  const auto acc = std::make_unique_for_overwrite<float[]>(src_row_bytes + acc_pad);
  const auto v = std::make_unique_for_overwrite<std::uint16_t[]>(src_row_bytes + v_pad);
  std::fill_n(acc.get() + src_row_bytes, acc_pad, 0.0f);
  std::fill_n(v.get() + src_row_bytes, v_pad, std::uint16_t{0});
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(std::max(plan.vt.max_count, 1)));
  static constexpr std::uint16_t kOne = 1;
  for (int y = y0; y < y1; ++y) {
    if (plan.vertical) {
      const int count = plan.vt.count[y];
      for (int k = 0; k < count; ++k) rows[k] = src.row(plan.vt.first[y] + k);
    } else {
      rows[0] = src.row(y);
    }
    if (exact_row(plan, y)) {
      if (plan.vertical) {
        K::vertical_exact(rows.data(), &plan.ve.m[static_cast<std::size_t>(y) * plan.ve.count], plan.vt.count[y],
                          v.get(), src_row_bytes);
      } else {
        K::vertical_exact(rows.data(), &kOne, 1, v.get(), src_row_bytes);
      }
      if (!plan.horizontal) {
        K::narrow_exact(v.get(), plan.ve.shift, dst.row(y), src_row_bytes);
      } else if (plan.hr.enabled) {
        K::horizontal_exact(v.get(), plan.he, plan.hr, dst.row(y), dst.width);
        for (int j : plan.inexact) inexact_pixel(v.get(), plan.exact_scale, plan.ht, dst.row(y), j);
      } else {
        K::exact_to_float(v.get(), plan.exact_scale, acc.get(), src_row_bytes);
        K::horizontal(acc.get(), plan.ht, plan.rt, dst.row(y), dst.width);
      }
      continue;
    }
    if (plan.vertical) {
      K::vertical(rows.data(), &plan.vt.weights[plan.vt.offset[y]], plan.vt.count[y], acc.get(), src_row_bytes);
    } else {
      K::widen(src.row(y), acc.get(), src_row_bytes);
    }
    if (plan.horizontal) {
      K::horizontal(acc.get(), plan.ht, plan.rt, dst.row(y), dst.width);
    } else {
      K::narrow(acc.get(), dst.row(y), src_row_bytes);
    }
  }
}

template <class K>
void run(PixelsView src, MutablePixelsView dst, int threads) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return;
  const Plan plan = make_plan(src, dst);
  threads = std::clamp(threads, 1, dst.height);
  if (threads == 1) return run_rows<K>(src, dst, plan, 0, dst.height);
  std::vector<std::thread> workers;
  auto band_start = [&](int i) { return static_cast<int>(static_cast<long long>(dst.height) * i / threads); };
  for (int i = 1; i < threads; ++i) {
    auto band = [&, i] { run_rows<K>(src, dst, plan, band_start(i), band_start(i + 1)); };
    try {
      workers.emplace_back(band);
    } catch (const std::system_error&) {
      band();  // no thread to be had: this one does the band
    }
  }
  run_rows<K>(src, dst, plan, 0, band_start(1));
  for (std::thread& t : workers) t.join();
}

// Threads worth using for a resize: none extra for small pictures, where
// starting a thread costs more than it saves.
int threads_for(PixelsView src, MutablePixelsView dst) {
  const long long work = static_cast<long long>(src.width) * dst.height * 4;  // about the vertical pass
  if (work < 2'000'000) return 1;
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

}  // namespace

namespace detail {

bool kernels_available(Kernels kernels) {
  switch (kernels) {
    case Kernels::Scalar:
      return true;
    case Kernels::Sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case Kernels::Avx2:
#if defined(__x86_64__) && defined(__GNUC__)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case Kernels::Avx512:
#if defined(__x86_64__) && defined(__GNUC__)
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
      return false;
#endif
  }
  return false;
}

void resample_using(Kernels kernels, PixelsView src, MutablePixelsView dst, int threads) {
  switch (kernels) {
#if defined(__x86_64__) && defined(__GNUC__)
    case Kernels::Avx512:
      return run<Avx512Kernels>(src, dst, threads);
    case Kernels::Avx2:
      return run<Avx2Kernels>(src, dst, threads);
#endif
#if defined(__SSE2__)
    case Kernels::Sse2:
      return run<Sse2Kernels>(src, dst, threads);
#endif
    default:
      return run<ScalarKernels>(src, dst, threads);
  }
}

}  // namespace detail

namespace {
detail::Kernels best_kernels() {
  using detail::Kernels;
  static const Kernels best = detail::kernels_available(Kernels::Avx512) ? Kernels::Avx512
                              : detail::kernels_available(Kernels::Avx2) ? Kernels::Avx2
                              : detail::kernels_available(Kernels::Sse2) ? Kernels::Sse2
                                                                         : Kernels::Scalar;
  return best;
}

using RowsFn = void (*)(PixelsView, MutablePixelsView, const Plan&, int, int);

RowsFn rows_function(detail::Kernels kernels) {
  switch (kernels) {
#if defined(__x86_64__) && defined(__GNUC__)
    case detail::Kernels::Avx512:
      return &run_rows<Avx512Kernels>;
    case detail::Kernels::Avx2:
      return &run_rows<Avx2Kernels>;
#endif
#if defined(__SSE2__)
    case detail::Kernels::Sse2:
      return &run_rows<Sse2Kernels>;
#endif
    default:
      return &run_rows<ScalarKernels>;
  }
}
}  // namespace

struct RowResampler::Impl {
  PixelsView src;
  MutablePixelsView dst;
  Plan plan;
  RowsFn fn;
};

RowResampler::RowResampler(PixelsView src, MutablePixelsView dst)
    : impl_(std::make_unique<Impl>(Impl{src, dst, {}, rows_function(best_kernels())})) {
  if (src.width > 0 && src.height > 0 && dst.width > 0 && dst.height > 0) impl_->plan = make_plan(src, dst);
}
RowResampler::~RowResampler() = default;
RowResampler::RowResampler(RowResampler&&) noexcept = default;
RowResampler& RowResampler::operator=(RowResampler&&) noexcept = default;

void RowResampler::rows(int y0, int y1) const {
  const Impl& i = *impl_;
  if (i.src.width <= 0 || i.src.height <= 0 || i.dst.width <= 0 || i.dst.height <= 0) return;
  y0 = std::clamp(y0, 0, i.dst.height);
  y1 = std::clamp(y1, y0, i.dst.height);
  if (y0 < y1) i.fn(i.src, i.dst, i.plan, y0, y1);
}

std::pair<int, int> RowResampler::source_rows(int y) const {
  const Impl& i = *impl_;
  if (!i.plan.vertical) return {y, y + 1};
  const auto k = static_cast<std::size_t>(y);
  return {i.plan.vt.first[k], i.plan.vt.first[k] + i.plan.vt.count[k]};
}

int max_source_rows(int in_size, int out_size) {
  if (in_size <= 0 || out_size <= 0 || in_size == out_size) return 1;
  return make_taps(in_size, out_size).max_count;
}

void resample(PixelsView src, MutablePixelsView dst) {
  const detail::Kernels best = best_kernels();
  detail::resample_using(best, src, dst, threads_for(src, dst));
}

Bitmap resample(PixelsView src, int width, int height) {
  Bitmap out(width, height);
  resample(src, out.mutable_view());
  return out;
}

}  // namespace kelvane::shots
