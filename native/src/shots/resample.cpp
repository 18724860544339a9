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
// kernel with the scalar one.
#include "shots/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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
// bytes of a pixel: w4[(j * count + k) * 4 + c]. w8 holds the same for two
// neighbouring pixels side by side: w8[((j / 2) * count + k) * 8 + c].
struct RowTaps {
  int count = 0;
  std::vector<int> first;
  std::vector<float> w4;
  std::vector<float> w8;
};

RowTaps pad_taps(const Taps& t, int in_size) {
  RowTaps r;
  const int out_size = static_cast<int>(t.first.size());
  r.count = t.max_count;
  r.first.resize(out_size);
  r.w4.assign(static_cast<std::size_t>(out_size) * r.count * 4, 0.0f);
  for (int j = 0; j < out_size; ++j) {
    const int first = std::min(t.first[j], in_size - r.count);
    r.first[j] = first;
    for (int k = 0; k < t.count[j]; ++k) {
      const float w = t.weights[t.offset[j] + k];
      const int slot = t.first[j] - first + k;
      for (int c = 0; c < 4; ++c) r.w4[(static_cast<std::size_t>(j) * r.count + slot) * 4 + c] = w;
    }
  }
  r.w8.assign(static_cast<std::size_t>(out_size / 2) * r.count * 8, 0.0f);
  for (int p = 0; p < out_size / 2; ++p) {
    for (int k = 0; k < r.count; ++k) {
      for (int half = 0; half < 2; ++half) {
        const float* from = &r.w4[(static_cast<std::size_t>(2 * p + half) * r.count + k) * 4];
        std::copy(from, from + 4, &r.w8[(static_cast<std::size_t>(p) * r.count + k) * 8 + 4 * half]);
      }
    }
  }
  return r;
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
    const float* w = &r.w4[static_cast<std::size_t>(j) * r.count * 4];
    __m128 sum = _mm_setzero_ps();
    for (int k = 0; k < r.count; ++k) {
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(w + 4 * k), _mm_loadu_ps(px + 4 * k)));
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
};
#endif

#if defined(__x86_64__) && defined(__GNUC__)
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
    const float* w = &r.w8[static_cast<std::size_t>(p) * r.count * 8];
    __m256 sum = _mm256_setzero_ps();
    for (int k = 0; k < r.count; ++k) {
      const __m256 px = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + 4 * k)), _mm_loadu_ps(b + 4 * k), 1);
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(w + 8 * k), px));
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

  static void widen(const std::uint8_t* src, float* acc, std::size_t n) { ScalarKernels::widen(src, acc, n); }
  static void narrow(const float* acc, std::uint8_t* dst, std::size_t n) { Sse2Kernels::narrow(acc, dst, n); }
};

// AVX-512 doubles the vertical pass's width again: sixteen columns per
// register. The vertical pass reads every source byte and is the larger
// half of a downscale; the horizontal pass keeps the AVX2 kernel, whose
// pixel pairs a wider register would only fill with more shuffles.
#define KELVANE_AVX512 __attribute__((target("avx512f,avx2")))
struct Avx512Kernels {
  // The zero-masked conversions with every lane selected are the plain
  // ones; GCC 12 warns about the undefined source of the unmasked forms.
  KELVANE_AVX512 static __m512 load16(const std::uint8_t* p) {
    constexpr __mmask16 all = 0xFFFF;
    return _mm512_maskz_cvtepi32_ps(
        all, _mm512_maskz_cvtepu8_epi32(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  }

  KELVANE_AVX512 static void vertical(const std::uint8_t* const* rows, const float* w, int count, float* acc,
                                      std::size_t n) {
    std::size_t x = 0;
    for (; x + 64 <= n; x += 64) {
      __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (int k = 0; k < count; ++k) {
        const std::uint8_t* p = rows[k] + x;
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

  static void horizontal(const float* acc, const Taps& t, const RowTaps& r, std::uint8_t* dst, int out_width) {
    Avx2Kernels::horizontal(acc, t, r, dst, out_width);
  }
  static void widen(const std::uint8_t* src, float* acc, std::size_t n) { ScalarKernels::widen(src, acc, n); }
  static void narrow(const float* acc, std::uint8_t* dst, std::size_t n) { Sse2Kernels::narrow(acc, dst, n); }
};
#endif

// Everything about one resize that does not depend on the output row.
struct Plan {
  bool vertical = false;
  bool horizontal = false;
  Taps vt, ht;
  RowTaps rt;
};

Plan make_plan(PixelsView src, MutablePixelsView dst) {
  Plan p;
  p.vertical = src.height != dst.height;
  p.horizontal = src.width != dst.width;
  if (p.vertical) p.vt = make_taps(src.height, dst.height);
  if (p.horizontal) {
    p.ht = make_taps(src.width, dst.width);
    p.rt = pad_taps(p.ht, src.width);
  }
  return p;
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
  std::vector<float> acc(src_row_bytes);
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(std::max(plan.vt.max_count, 1)));
  for (int y = y0; y < y1; ++y) {
    if (plan.vertical) {
      const int count = plan.vt.count[y];
      for (int k = 0; k < count; ++k) rows[k] = src.row(plan.vt.first[y] + k);
      K::vertical(rows.data(), &plan.vt.weights[plan.vt.offset[y]], count, acc.data(), src_row_bytes);
    } else {
      K::widen(src.row(y), acc.data(), src_row_bytes);
    }
    if (plan.horizontal) {
      K::horizontal(acc.data(), plan.ht, plan.rt, dst.row(y), dst.width);
    } else {
      K::narrow(acc.data(), dst.row(y), src_row_bytes);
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
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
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
