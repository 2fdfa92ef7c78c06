// AVX2 kernels of the fixed-point engine. Compiled for any x86-64 target: only the
// functions marked ZARKUN_AVX2 use the wider instructions, and the engine calls them
// only when the processor has them.
#include "cbp_int/backproject.hpp"

#if ZARKUN_VECTOR_KERNELS

#include <immintrin.h>

#define ZARKUN_AVX2 __attribute__((target("avx2")))
#define ZARKUN_TILES_TARGET ZARKUN_AVX2

#include "cbp_int/kernels_tiles.hpp"

namespace cbp_int {
namespace {

// ---- Back-projection
//
// The tiling of kernels_tiles.hpp with eight pixels per register and blocks of four
// projections. Eight consecutive columns read at most eight consecutive entries, so
// the window is one unaligned load at the smallest entry e0, and vpermd picks entry
// idx with index idx - e0 (three bits suffice, so wrap-around 32-bit positions serve
// here too).
//
// Layout of the table: each projection's entries in a row of TableEntries(N).

// Entries per projection: the pairs 0 .. N; the windows read up to entry N + 7.
std::size_t TableEntries(int N) { return (static_cast<std::size_t>(N) + 8 + 7) & ~std::size_t{7}; }

ZARKUN_AVX2 inline __m256i LaneMask(int count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

struct Avx2 {
  static constexpr int kLanes = 8;
  static constexpr int kJ = 4;
  static constexpr int kPrefetchBytes = 64;

  struct Setup {
    std::size_t entries;  // table entries per projection
    __m256i ramp[kJ], step[kJ];
    std::int64_t low_lane[kJ];  // lane holding the smallest position: 0, or 7 when c18 < 0
  };
  struct Row {
    __m256i p[kJ];        // lane positions x 2^7
    std::int64_t ps[kJ];  // exact position of the lowest-position lane
    const std::int64_t* c;
  };

  // Quantises four filtered samples as the plain loop does: floor(A q + 0.5) in double,
  // 0 where A q is not finite.
  ZARKUN_AVX2 static __m128i Quantise4(__m128 f, __m256d A) {
    const __m256d x = _mm256_mul_pd(A, _mm256_cvtps_pd(f));
    const __m256d finite = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), x),
                                         _mm256_set1_pd(__builtin_inf()), _CMP_LT_OQ);
    const __m256d rounded = _mm256_floor_pd(_mm256_add_pd(x, _mm256_set1_pd(0.5)));
    return _mm256_cvttpd_epi32(_mm256_and_pd(rounded, finite));
  }

  // q[e + 1 .. e + 8] of the integer projection: row[e .. e + 7], 0 from row[N] on.
  ZARKUN_AVX2 static __m256i Load8(const std::int32_t* row, int N, std::size_t e) {
    const int left = e < static_cast<std::size_t>(N) ? N - static_cast<int>(e) : 0;
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(row + e), LaneMask(left));
  }

  // Packs the pairs of quantised projection `row` (N integers) from entry lo to entry
  // hi (whole registers of 8 entries) into slot `slot` of the table. The integer
  // projection q (q[0] = 0, q[k + 1] = row[k], 0 from N + 1 on) is never laid out: the
  // register of q[e + 1 .. e + 8] and the one before it give q[e .. e + 7] by a lane
  // shift. A null `row` packs zeros.
  ZARKUN_AVX2 static void Pack(const std::int32_t* row, int N, std::int32_t* table, int slot,
                               int lo, int hi) {
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    std::int32_t* out = table + slot * TableEntries(N);
    const std::size_t begin = static_cast<std::size_t>(lo) & ~std::size_t{7};
    const std::size_t end = static_cast<std::size_t>(hi) + 1;
    if (!row) {
      for (std::size_t e = begin; e < end; e += 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + e), _mm256_setzero_si256());
      }
      return;
    }
    __m256i previous = begin > 0 ? Load8(row, N, begin - 8) : _mm256_setzero_si256();
    for (std::size_t e = begin; e < end; e += 8) {
      const __m256i next = Load8(row, N, e);  // q[e + 1 ..]
      const __m256i first =
          _mm256_alignr_epi8(next, _mm256_permute2x128_si256(previous, next, 0x21), 12);  // q[e ..]
      const __m256i d = _mm256_slli_epi32(_mm256_sub_epi32(next, first), 16);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + e),
                          _mm256_or_si256(_mm256_and_si256(first, low), d));
      previous = next;
    }
  }

  static std::size_t TableBytes(int N) { return TableEntries(N) * kJ * sizeof(std::int32_t); }

  ZARKUN_AVX2 static Setup Prepare(const BackProjection& bp, const Block<kJ>& block) {
    Setup u;
    u.entries = TableEntries(bp.N);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
#pragma GCC unroll 4
    for (int j = 0; j < kJ; ++j) {
      // The lanes carry positions shifted left by 7, as in the AVX-512 kernel: the weight
      // is bits 16 .. 24 and idx bits 25 .. 31 (vpermd reads the three lowest).
      const std::uint32_t c = static_cast<std::uint32_t>(block.c[j]);
      u.ramp[j] = _mm256_mullo_epi32(lanes, _mm256_set1_epi32(static_cast<std::int32_t>(c << 7)));
      u.step[j] = _mm256_set1_epi32(static_cast<std::int32_t>(c << 10));
      u.low_lane[j] = block.c[j] < 0 ? 7 : 0;
    }
    return u;
  }

  ZARKUN_AVX2 static Row StartRow(const Setup& u, const BackProjection& bp, const Block<kJ>& block,
                                  int i, int h0) {
    Row r;
    r.c = block.c;
#pragma GCC unroll 4
    for (int j = 0; j < kJ; ++j) {
      const std::int64_t start = block.base[j] - (i - bp.v1) * block.s[j] + block.c[j] * h0;
      const std::uint32_t shifted = static_cast<std::uint32_t>(start) << 7;
      r.p[j] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(shifted)), u.ramp[j]);
      r.ps[j] = start + u.low_lane[j] * block.c[j];
    }
    return r;
  }

  // A part-register: the lowest position of a descending row is in lane count - 1.
  ZARKUN_AVX2 static void Shorten(const Setup&, Row& r, int count) {
#pragma GCC unroll 4
    for (int j = 0; j < kJ; ++j) {
      if (r.c[j] < 0) r.ps[j] -= (kLanes - count) * r.c[j];
    }
  }

  ZARKUN_AVX2 static __m256i Sum(const Setup& u, Row& r, const std::int32_t* table) {
    const __m256i weight_bits = _mm256_set1_epi32(0x01FF0000);
    const __m256i weight_512 = _mm256_set1_epi32(512);
    __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int j = 0; j < kJ; ++j) {
      const std::int64_t e0 = r.ps[j] >> 18;
      const __m256i window =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + j * u.entries + e0));
      const __m256i index = _mm256_sub_epi32(_mm256_srli_epi32(r.p[j], 25),
                                             _mm256_set1_epi32(static_cast<std::int32_t>(e0)));
      const __m256i pairs = _mm256_permutevar8x32_epi32(window, index);
      const __m256i weights = _mm256_or_si256(_mm256_and_si256(r.p[j], weight_bits), weight_512);
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, weights));
      r.p[j] = _mm256_add_epi32(r.p[j], u.step[j]);
      r.ps[j] += kLanes * r.c[j];
    }
    return sum;
  }

  template <bool kWide>
  ZARKUN_AVX2 static void Accumulate(std::int32_t* cells32, std::int64_t* cells64, __m256i sum,
                                     int count) {
    const bool part = count < kLanes;
    if constexpr (kWide) {
      const __m256i lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(sum));
      const __m256i hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(sum, 1));
      long long* out = reinterpret_cast<long long*>(cells64);
      if (part) {
        const __m256i mask = LaneMask(count);
        const __m256i lo_mask = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(mask));
        const __m256i hi_mask = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(mask, 1));
        _mm256_maskstore_epi64(out, lo_mask,
                               _mm256_add_epi64(_mm256_maskload_epi64(out, lo_mask), lo));
        _mm256_maskstore_epi64(out + 4, hi_mask,
                               _mm256_add_epi64(_mm256_maskload_epi64(out + 4, hi_mask), hi));
      } else {
        __m256i* cell = reinterpret_cast<__m256i*>(out);
        _mm256_storeu_si256(cell, _mm256_add_epi64(_mm256_loadu_si256(cell), lo));
        _mm256_storeu_si256(cell + 1, _mm256_add_epi64(_mm256_loadu_si256(cell + 1), hi));
      }
    } else if (part) {
      const __m256i mask = LaneMask(count);
      _mm256_maskstore_epi32(cells32, mask,
                             _mm256_add_epi32(_mm256_maskload_epi32(cells32, mask), sum));
    } else {
      __m256i* cell = reinterpret_cast<__m256i*>(cells32);
      _mm256_storeu_si256(cell, _mm256_add_epi32(_mm256_loadu_si256(cell), sum));
    }
  }
};

}  // namespace

void BackProjectAvx2(const BackProjection& bp) {
  if (bp.wide) {
    BackProjectTiles<Avx2, true>(bp);
  } else {
    BackProjectTiles<Avx2, false>(bp);
  }
}

std::size_t ScratchBytesAvx2(int N) { return Avx2::TableBytes(N); }

ZARKUN_AVX2 void QuantiseAvx2(float* q, std::size_t count, double A) {
  const __m256d a = _mm256_set1_pd(A);
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m128i n = Avx2::Quantise4(_mm_loadu_ps(q + k), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + k), n);
  }
  if (k < count) QuantiseInPlace(q + k, count - k, A, filter::KernelLevel::kPlain);
}

// ---- Filtering helpers

ZARKUN_AVX2 void LoadProjectionAvx2(const float* p, int N, std::size_t L, double* Z) {
  if (L < 4) {
    LoadProjection(p, N, L, Z, filter::KernelLevel::kPlain);
    return;
  }
  const __m256d zero = _mm256_setzero_pd();
  for (std::size_t k = 0; k < L; k += 2) _mm256_storeu_pd(Z + 2 * k, zero);
  // Positions L .. 2L-1 in registers of four: the samples, then zeros.
  double* out = Z + 2 * L;
  for (std::size_t k = 0; k < L; k += 4, out += 8) {
    const int left = k < static_cast<std::size_t>(N) ? N - static_cast<int>(k) : 0;
    const __m128 f = _mm_maskload_ps(p + k, _mm256_castsi256_si128(LaneMask(left)));
    const __m256d x = _mm256_cvtps_pd(f);            // x0 x1 | x2 x3
    const __m256d lo = _mm256_unpacklo_pd(x, zero);  // x0 0 | x2 0
    const __m256d hi = _mm256_unpackhi_pd(x, zero);  // x1 0 | x3 0
    _mm256_storeu_pd(out, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
  }
}

ZARKUN_AVX2 void MultiplySpectrumAvx2(const double* G, std::size_t L2, double* Z) {
  std::size_t k = 0;
  for (; k + 2 <= L2; k += 2) {
    const __m256d a = _mm256_loadu_pd(Z + 2 * k);
    const __m256d g = _mm256_loadu_pd(G + 2 * k);
    const __m256d gr = _mm256_unpacklo_pd(g, g);
    const __m256d gi = _mm256_unpackhi_pd(g, g);
    const __m256d p = _mm256_mul_pd(a, gr);                             // ar gr, ai gr
    const __m256d q = _mm256_mul_pd(_mm256_permute_pd(a, 0b0101), gi);  // ai gi, ar gi
    _mm256_storeu_pd(Z + 2 * k, _mm256_addsub_pd(p, q));
  }
  if (k < L2) MultiplySpectrum(G + 2 * k, L2 - k, Z + 2 * k, filter::KernelLevel::kPlain);
}

ZARKUN_AVX2 float StoreFilteredAvx2(const double* Z, int N, float V, float* q) {
  const __m128 inf = _mm_set1_ps(__builtin_inff());
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 peak = _mm_set1_ps(V);
  int k = 0;
  for (; k + 4 <= N; k += 4) {
    const __m256d z0 = _mm256_loadu_pd(Z + 2 * k);      // r0 i0 r1 i1
    const __m256d z1 = _mm256_loadu_pd(Z + 2 * k + 4);  // r2 i2 r3 i3
    const __m256d re =
        _mm256_permute4x64_pd(_mm256_unpacklo_pd(z0, z1), 0b11011000);  // r0 r1 r2 r3
    const __m128 f = _mm256_cvtpd_ps(re);
    _mm_storeu_ps(q + k, f);
    const __m128 magnitude = _mm_and_ps(f, abs_mask);
    const __m128 finite = _mm_cmp_ps(magnitude, inf, _CMP_LT_OQ);
    // max(peak, magnitude) in the finite lanes, the peak elsewhere.
    peak = _mm_blendv_ps(peak, _mm_max_ps(peak, magnitude), finite);
  }
  float lanes[4];
  _mm_storeu_ps(lanes, peak);
  for (float x : lanes) {
    if (x > V) V = x;
  }
  if (k < N) V = StoreFiltered(Z + 2 * k, N - k, V, q + k, filter::KernelLevel::kPlain);
  return V;
}

}  // namespace cbp_int

#endif  // ZARKUN_VECTOR_KERNELS
